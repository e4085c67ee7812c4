/*
 * Stores, reads and deletes the two credential entries that let a later pass retry a session
 * revocation. Each function opens the platform store for itself and shares no state with the
 * others, so the order of calls is the caller's to keep. Failures come back as one fixed code per
 * kind of operation. Only the read of the retry secret returns a three-way result instead of a
 * code, because a retry treats a missing entry and an unreadable one differently.
 */
#include "account/session_cleanup/cleanup_credentials.h"

#include <string>

#include "platform/credential_store.h"

namespace orvel {
namespace {

// Opens the store afresh for every operation; the store's own text never leaves here.
Result<std::shared_ptr<platform::CredentialStore>> opened_store(std::string_view code) {
    auto store = platform::credential_store();
    // A null store and a store that fails to open give the same code, so callers cannot tell them
    // apart.
    if (!store || !store->open()) return fail(std::string(code));
    return store;
}

Status remove_entry(std::string_view service, std::string_view user, std::string_view code) {
    auto store = TRY(opened_store(code));
    // A missing entry is a success, so a deletion can be repeated after an interrupted pass.
    if (auto removed = store->remove(service, user); !removed && !removed.error().is_missing())
        return fail(std::string(code));
    return {};
}

}  // namespace

Status store_account_session_cleanup_secret(std::string_view cleanup_ref, std::string_view access_token) {
    constexpr std::string_view code = "account_session_cleanup_secure_storage_failed";
    auto store = TRY(opened_store(code));
    if (!store->store(kAccountSessionCleanupService, cleanup_ref, access_token)) return fail(std::string(code));
    return {};
}

RetrySecretRead read_account_session_cleanup_secret(std::string_view cleanup_ref) {
    auto store = platform::credential_store();
    if (!store || !store->open()) return {RetrySecretRead::Kind::unreadable, {}};
    auto text = store->load_if_present(kAccountSessionCleanupService, cleanup_ref);
    // The outer result tells whether the read worked, the inner optional whether the entry exists;
    // mixing them up would report a store failure as an absent secret.
    if (!text) return {RetrySecretRead::Kind::unreadable, {}};
    if (!*text) return {RetrySecretRead::Kind::absent, {}};
    return {RetrySecretRead::Kind::present, std::move(**text)};
}

Status delete_account_session_cleanup_secret(std::string_view cleanup_ref) {
    return remove_entry(kAccountSessionCleanupService, cleanup_ref, "account_session_cleanup_secret_delete_failed");
}

Status store_account_session_cleanup_backup(std::string_view cleanup_ref, const AccountSessionSecret& session) {
    constexpr std::string_view code = "account_session_cleanup_backup_storage_failed";
    auto store = TRY(opened_store(code));
    if (!store->store(kAccountSessionPreparedService, cleanup_ref, account_session_secret_to_json(session)))
        return fail(std::string(code));
    return {};
}

Result<std::optional<AccountSessionSecret>> load_account_session_cleanup_backup(std::string_view cleanup_ref) {
    constexpr std::string_view code = "account_session_cleanup_backup_load_failed";
    auto store = TRY(opened_store(code));
    auto text = store->load_if_present(kAccountSessionPreparedService, cleanup_ref);
    if (!text) return fail(std::string(code));
    if (!*text) return std::optional<AccountSessionSecret>();
    auto session = account_session_secret_from_json(**text);
    // An entry that exists but does not parse is an error, not an empty result, so the caller does
    // not go on as if there were no backup.
    if (!session) return fail(std::string(code));
    return std::optional<AccountSessionSecret>(std::move(*session));
}

Status delete_account_session_cleanup_backup(std::string_view cleanup_ref) {
    return remove_entry(kAccountSessionPreparedService, cleanup_ref, "account_session_cleanup_backup_delete_failed");
}

}  // namespace orvel
