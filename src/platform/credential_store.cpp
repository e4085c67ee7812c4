/*
 * Holds what does not depend on a particular back end: the checks on addresses and secrets, the
 * wording of errors, and the choice of the store the process uses. That choice is a replacement
 * set by a test, or else one Secret Service store made on first request. Both pointers sit in one
 * shared object and are touched only under its mutex.
 */
#include "platform/credential_store.h"

#include "core/text.h"
#include "platform/credential_checks.h"

namespace orvel::platform {

CredentialResult<std::optional<std::string>> CredentialStore::load_if_present(std::string_view service,
                                                                               std::string_view user) {
    auto secret = load(service, user);
    if (secret) return std::optional<std::string>(std::move(*secret));
    // Only a missing entry becomes success; other errors keep their kind for
    // describe_credential_error.
    if (secret.error().is_missing()) return std::optional<std::string>();
    return std::unexpected(std::move(secret).error());
}

std::string describe_credential_error(const CredentialError& error, std::string_view failed_action) {
    switch (error.kind) {
    case CredentialErrorKind::store_unavailable: return "Unable to initialize OS credential store: " + error.message;
    case CredentialErrorKind::entry_invalid: return "Unable to open OS credential store: " + error.message;
    // Joined without a separator, so `failed_action` has to bring its own ending, such as ": ".
    default: return std::string(failed_action) + error.message;
    }
}

std::optional<CredentialError> check_credential_address(std::string_view service, std::string_view user) {
    auto is_valid = [](std::string_view part) {
        // NUL is valid UTF-8 and needs its own test; a C string would end at it.
        return !part.empty() && part.find('\0') == std::string_view::npos && is_valid_utf8(part);
    };
    if (!is_valid(service) || !is_valid(user))
        return CredentialError{CredentialErrorKind::entry_invalid,
                               "credential service and user must be non-empty UTF-8 text"};
    return std::nullopt;
}

std::optional<CredentialError> check_credential_secret(std::string_view secret) {
    if (!is_valid_utf8(secret))
        return CredentialError{CredentialErrorKind::write_failed, "credential secret is not UTF-8 text"};
    return std::nullopt;
}

namespace {

struct ProcessStore {
    std::mutex mutex;
    std::shared_ptr<CredentialStore> replacement;
    std::shared_ptr<CredentialStore> secret_service;
};

ProcessStore& process_store() {
    static ProcessStore instance;
    return instance;
}

}  // namespace

// The caller shares ownership, so a store in use survives being replaced.
std::shared_ptr<CredentialStore> credential_store() {
    auto& process = process_store();
    std::lock_guard lock(process.mutex);
    if (process.replacement) return process.replacement;
    if (!process.secret_service) process.secret_service = std::make_shared<SecretServiceCredentialStore>();
    return process.secret_service;
}

std::shared_ptr<CredentialStore> set_credential_store_for_testing(std::shared_ptr<CredentialStore> store) {
    auto& process = process_store();
    std::lock_guard lock(process.mutex);
    return std::exchange(process.replacement, std::move(store));
}

ScopedCredentialStoreForTesting::ScopedCredentialStoreForTesting(std::shared_ptr<CredentialStore> store)
    : previous_(set_credential_store_for_testing(std::move(store))) {}

ScopedCredentialStoreForTesting::~ScopedCredentialStoreForTesting() {
    // Nested scopes must end in reverse order, or an earlier store is put back over a later one.
    set_credential_store_for_testing(std::move(previous_));
}

}  // namespace orvel::platform
