#include "providers/oauth_records/provider_oauth_token_payload.h"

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

Result<nlohmann::json> load_provider_oauth_token_value(std::string_view reference) {
    const auto root = TRY(resolve_workspace_root());
    return load_provider_oauth_token_value(root, reference);
}

Result<nlohmann::json> load_provider_oauth_token_value(const std::filesystem::path& root,
                                                       std::string_view reference) {
    auto text = TRY(load_provider_oauth_secret_migrating_legacy(root, reference, kOAuthTokenSegment));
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
    TRY(extract_oauth_access_token(payload));
    return payload;
}

Result<std::string> load_sealed_provider_oauth_token(const std::filesystem::path& root, std::string_view reference) {
    const auto payload = TRY(load_provider_oauth_token_payload(root, reference));
    return to_compact_json(payload);
}

Result<std::string> extract_oauth_access_token(const nlohmann::json& payload) {
    if (payload.is_object()) {
        auto it = payload.find("access_token");
        if (it != payload.end() && it->is_string()) {
            auto token = it->get<std::string>();
            if (!trim_unicode_whitespace(token).empty()) return token;
        }
    }
    return fail(std::string(kOAuthTokenMissingAccessToken));
}

Status save_provider_oauth_token_payload(const std::filesystem::path& root, std::int64_t owner_account_id,
                                         std::string_view reference, const nlohmann::json& payload,
                                         const MemoryFieldCipher& cipher) {
    const auto text = to_compact_json(payload);
    return write_sealed_provider_oauth_secret(root, owner_account_id, reference, kOAuthTokenSegment, text, cipher);
}

Status store_refreshed_provider_oauth_token(const std::filesystem::path& root, std::string_view reference,
                                            std::string_view payload_text) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, kOAuthTokenSegment));
    // The parser's reason could quote the text, which holds the token.
    auto payload = parse_json_strict(payload_text);
    if (!payload) return fail("Refreshed OAuth token payload is invalid.");
    TRY(extract_oauth_access_token(*payload));
    const auto cipher = TRY(open_provider_oauth_cipher(parsed.owner_account_id));
    return save_provider_oauth_token_payload(root, parsed.owner_account_id, reference, *payload, cipher);
}

Status delete_provider_oauth_token(std::string_view reference) {
    const auto root = TRY(resolve_workspace_root());
    return delete_provider_oauth_token(root, reference);
}

Status delete_provider_oauth_token(const std::filesystem::path& root, std::string_view reference) {
    return delete_provider_oauth_secret_by_reference(root, reference, kOAuthTokenSegment);
}

Result<std::string> SealedProviderCredentialStore::load(std::string_view service, std::string_view account) {
    if (service == kLegacyOAuthTokenService) return load_sealed_provider_oauth_token(root_, account);
    auto loaded = platform::credential_store()->load(service, account);
    if (!loaded)
        return fail("Unable to load the ORVEL Core provider credential from the OS credential store: " +
                    loaded.error().message);
    return std::move(*loaded);
}

Status SealedProviderCredentialStore::store(std::string_view service, std::string_view account,
                                            std::string_view secret) {
    if (service == kLegacyOAuthTokenService) return store_refreshed_provider_oauth_token(root_, account, secret);
    auto stored = platform::credential_store()->store(service, account, secret);
    if (!stored) return fail("Unable to update the ORVEL Core provider credential: " + stored.error().message);
    return {};
}

}  // namespace orvel
