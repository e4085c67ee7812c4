/*
 * Keeps credentials in a map in memory, keyed by service and user, and can be told to fail chosen
 * operations. The operations that return a credential status or result look for an injected
 * failure first, then check their arguments, and only then touch the entries. One mutex guards
 * both the entries and the failures.
 */
#include "platform/credential_store.h"

#include "platform/credential_checks.h"

namespace orvel::platform {

namespace {

CredentialError missing_entry() {
    return {CredentialErrorKind::missing, std::string(kCredentialMissingMessage)};
}

}  // namespace

// Takes no lock itself: the caller must already hold mutex_. The failure is handed out as a copy
// and stays in place, so it repeats until it is cleared.
std::optional<CredentialError> MemoryCredentialStore::injected(CredentialOperation operation) const {
    auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

CredentialStatus MemoryCredentialStore::open() {
    std::lock_guard lock(mutex_);
    if (auto failure = injected(CredentialOperation::open)) return std::unexpected(*failure);
    return {};
}

CredentialResult<std::string> MemoryCredentialStore::load(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    if (auto failure = injected(CredentialOperation::load)) return std::unexpected(*failure);
    // An injected failure wins over this check, so it is reported even for an invalid address.
    if (auto invalid = check_credential_address(service, user)) return std::unexpected(*invalid);
    auto found = entries_.find(std::pair(std::string(service), std::string(user)));
    if (found == entries_.end()) return std::unexpected(missing_entry());
    return found->second;
}

CredentialStatus MemoryCredentialStore::store(std::string_view service, std::string_view user,
                                              std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto failure = injected(CredentialOperation::store)) return std::unexpected(*failure);
    if (auto invalid = check_credential_address(service, user)) return std::unexpected(*invalid);
    if (auto invalid = check_credential_secret(secret)) return std::unexpected(*invalid);
    // Storing again under the same service and user replaces the earlier secret.
    entries_[std::pair(std::string(service), std::string(user))] = std::string(secret);
    return {};
}

CredentialStatus MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    if (auto failure = injected(CredentialOperation::remove)) return std::unexpected(*failure);
    if (auto invalid = check_credential_address(service, user)) return std::unexpected(*invalid);
    // Erasing an absent entry is no error, so removing twice succeeds both times, unlike load,
    // which reports a missing entry.
    entries_.erase(std::pair(std::string(service), std::string(user)));
    return {};
}

void MemoryCredentialStore::inject_failure(CredentialOperation operation, CredentialError error) {
    std::lock_guard lock(mutex_);
    // One failure is kept per operation; a later one replaces it.
    failures_.insert_or_assign(operation, std::move(error));
}

void MemoryCredentialStore::clear_failure(CredentialOperation operation) {
    std::lock_guard lock(mutex_);
    failures_.erase(operation);
}

void MemoryCredentialStore::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

// Ignores injected failures, so the real contents can be looked at while load or store is made to
// fail.
bool MemoryCredentialStore::contains(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(std::pair(std::string(service), std::string(user)));
}

std::size_t MemoryCredentialStore::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace orvel::platform
