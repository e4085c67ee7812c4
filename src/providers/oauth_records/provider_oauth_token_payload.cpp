/*
 * Reads, writes and deletes login tokens in the OS credential store, moving a token out of the
 * workspace's sealed storage when it is found only there. Public loads go through one text loader,
 * then parse the JSON and, except for the plain value load, insist on a usable access token.
 * Writes and deletions share one mutex with the move. OsProviderCredentialStore sends the token
 * service through these functions and passes other services straight to the platform store.
 */
#include "providers/oauth_records/provider_oauth_token_payload.h"

#include <mutex>

#include "core/json.h"
#include "core/text.h"
#include "platform/credential_store.h"
#include "providers/oauth_records/legacy_provider_oauth_secret.h"
#include "providers/oauth_records/oauth_record_json.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

using platform::describe_credential_error;

// Writes, deletions and the move of an older sealed copy take turns, so a copy
// moved late never replaces a refreshed token nor brings back a deleted one.
std::mutex token_writes;

// Has three outcomes: a failure, a success holding nothing when there is no entry, and the text.
// The loader looks for a sealed copy only in the second case, so a store that cannot be read is
// not mistaken for an empty one.
Result<std::optional<std::string>> read_stored_token_text(std::string_view reference) {
    auto stored = platform::credential_store()->load_if_present(kProviderOAuthTokenService, reference);
    if (!stored)
        return fail(describe_credential_error(stored.error(), "Unable to read the OAuth token from the OS credential store: "));
    return std::move(*stored);
}

// The caller must already hold token_writes. The mutex is not recursive, so the loader, which
// holds it during the move, has to use this function and not store_token_text.
Status store_token_text_locked(std::string_view reference, std::string_view text) {
    auto stored = platform::credential_store()->store(kProviderOAuthTokenService, reference, text);
    if (!stored)
        return fail(describe_credential_error(stored.error(), "Unable to save the OAuth token in the OS credential store: "));
    return {};
}

Status store_token_text(std::string_view reference, std::string_view text) {
    std::lock_guard lock(token_writes);
    return store_token_text_locked(reference, text);
}

// The payload text from the OS credential store. A row that an earlier build
// sealed into the workspace is moved there on its first read: the row goes only
// once the store holds its value, so a failed write keeps the sign-in.
Result<std::optional<std::string>> load_provider_oauth_token_text(const std::filesystem::path& root,
                                                                  std::string_view reference) {
    // Parsing comes first because it refuses references of other kinds and supplies the owner
    // whose cipher and sealed row are used below.
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, kOAuthTokenSegment));
    if (auto stored = TRY(read_stored_token_text(reference))) return stored;
    // Under the lock, looked at again: another reader may have moved it, a
    // refresh replaced it or a disconnect deleted it meanwhile.
    std::lock_guard lock(token_writes);
    if (auto stored = TRY(read_stored_token_text(reference))) return stored;
    // Opened only after both lookups found nothing, since opening can create a key and tokens
    // already in the store do not need one.
    const auto cipher = TRY(open_provider_oauth_cipher(parsed.owner_account_id));
    auto sealed = TRY(read_sealed_provider_oauth_secret(root, parsed.owner_account_id, reference, kOAuthTokenSegment,
                                                        cipher));
    if (!sealed) return sealed;
    // A failed write returns here, before the row is deleted. The result of the deletion is
    // ignored because a leftover row is not read while the store has an entry.
    TRY(store_token_text_locked(reference, *sealed));
    (void)delete_sealed_provider_oauth_secret(root, parsed.owner_account_id, reference, kOAuthTokenSegment);
    return sealed;
}

}  // namespace

Result<nlohmann::json> load_provider_oauth_token_value(std::string_view reference) {
    const auto root = TRY(resolve_workspace_root());
    return load_provider_oauth_token_value(root, reference);
}

// Accepts whatever valid JSON was stored, even without an access token. Callers that need a usable
// token take load_provider_oauth_token_payload.
Result<nlohmann::json> load_provider_oauth_token_value(const std::filesystem::path& root,
                                                       std::string_view reference) {
    auto text = TRY(load_provider_oauth_token_text(root, reference));
    // Here a missing token becomes an error; the text loader reports it as a success with nothing.
    if (!text) return fail("Saved OAuth token payload is not available.");
    auto payload = parse_json_strict(*text);
    if (!payload) return fail("Unable to parse saved OAuth token payload: " + oauth_record_json::without_read_text(payload.error()));
    return payload;
}

Result<nlohmann::json> load_provider_oauth_token_payload(std::string_view reference) {
    const auto root = TRY(resolve_workspace_root());
    return load_provider_oauth_token_payload(root, reference);
}

Result<nlohmann::json> load_provider_oauth_token_payload(const std::filesystem::path& root,
                                                         std::string_view reference) {
    auto payload = TRY(load_provider_oauth_token_value(root, reference));
    // Called only for its failure; the token it returns is dropped and the whole payload is handed
    // on.
    TRY(extract_oauth_access_token(payload));
    return payload;
}

Result<std::string> load_provider_oauth_token_json(const std::filesystem::path& root, std::string_view reference) {
    const auto payload = TRY(load_provider_oauth_token_payload(root, reference));
    return to_compact_json(payload);
}

Result<std::string> extract_oauth_access_token(const nlohmann::json& payload) {
    if (payload.is_object()) {
        auto it = payload.find("access_token");
        // The type is tested before get, which would throw on a number or null.
        if (it != payload.end() && it->is_string()) {
            auto token = it->get<std::string>();
            // Trimming serves only the blank test: "  " is refused, but a token with spaces around
            // it is returned unchanged.
            if (!trim_unicode_whitespace(token).empty()) return token;
        }
    }
    return fail(std::string(kOAuthTokenMissingAccessToken));
}

Status save_provider_oauth_token_payload(const std::filesystem::path& root, std::int64_t owner_account_id,
                                         std::string_view reference, const nlohmann::json& payload) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, kOAuthTokenSegment));
    // A payload of account 7 cannot be written under "account:8:...", even though that reference
    // is well formed.
    if (parsed.owner_account_id != owner_account_id)
        return fail("OAuth token storage refused a credential owned by another account.");
    // The store is written first, so a failure returns with any older sealed copy still in place.
    TRY(store_token_text(reference, to_compact_json(payload)));
    // An older sealed copy would outlive the token it no longer matches.
    (void)delete_sealed_provider_oauth_secret(root, owner_account_id, reference, kOAuthTokenSegment);
    return {};
}

Status store_refreshed_provider_oauth_token(const std::filesystem::path& root, std::string_view reference,
                                            std::string_view payload_text) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, kOAuthTokenSegment));
    // The parser's reason could quote the text, which holds the token.
    auto payload = parse_json_strict(payload_text);
    if (!payload) return fail("Refreshed OAuth token payload is invalid.");
    // Checked before the write, so a refresh answer without an access token leaves the previous
    // token stored.
    TRY(extract_oauth_access_token(*payload));
    TRY(store_token_text(reference, to_compact_json(*payload)));
    (void)delete_sealed_provider_oauth_secret(root, parsed.owner_account_id, reference, kOAuthTokenSegment);
    return {};
}

Status delete_provider_oauth_token(std::string_view reference) {
    const auto root = TRY(resolve_workspace_root());
    return delete_provider_oauth_token(root, reference);
}

Status delete_provider_oauth_token(const std::filesystem::path& root, std::string_view reference) {
    // Held for the whole deletion. Otherwise a load that had just read the sealed copy could store
    // it again after the entry was removed.
    std::lock_guard lock(token_writes);
    return delete_provider_oauth_secret_by_reference(root, reference, kOAuthTokenSegment);
}

Result<std::string> OsProviderCredentialStore::load(std::string_view service, std::string_view account) {
    // For this service the account argument is the full token reference, and the result is the
    // whole payload as compact JSON, not just the access token.
    if (service == kProviderOAuthTokenService) return load_provider_oauth_token_json(root_, account);
    auto loaded = platform::credential_store()->load(service, account);
    if (!loaded)
        return fail("Unable to load the ORVEL Core provider credential from the OS credential store: " +
                    loaded.error().message);
    return std::move(*loaded);
}

Status OsProviderCredentialStore::store(std::string_view service, std::string_view account,
                                        std::string_view secret) {
    // Only this branch checks the secret: it must be JSON with an access token. Secrets of other
    // services are stored as given.
    if (service == kProviderOAuthTokenService) return store_refreshed_provider_oauth_token(root_, account, secret);
    auto stored = platform::credential_store()->store(service, account, secret);
    if (!stored) return fail("Unable to update the ORVEL Core provider credential: " + stored.error().message);
    return {};
}

}  // namespace orvel
