#include "providers/oauth_records/pending_provider_oauth_secret.h"

#include <chrono>
#include <limits>

#include "core/json.h"
#include "core/text.h"
#include "providers/oauth_records/oauth_record_json.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace rj = oauth_record_json;

nlohmann::ordered_json pending_provider_oauth_secret_to_json(const ProviderOAuthPendingSecret& secret) {
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    for (const auto& param : secret.extra_token_params) {
        nlohmann::ordered_json item;
        item["key"] = param.key;
        item["value"] = param.value;
        params.push_back(std::move(item));
    }
    nlohmann::ordered_json json;
    json["provider"] = secret.provider;
    json["ownerAccountId"] = secret.owner_account_id;
    json["tokenUrl"] = secret.token_url;
    json["clientId"] = secret.client_id;
    json["clientSecret"] = json_or_null(secret.client_secret);
    json["redirectUri"] = secret.redirect_uri;
    json["codeVerifier"] = secret.code_verifier;
    json["codeChallenge"] = secret.code_challenge;
    json["state"] = secret.state;
    json["scopes"] = secret.scopes;
    json["extraTokenParams"] = std::move(params);
    json["includeCodeChallengeInToken"] = secret.include_code_challenge_in_token;
    json["previousCredentialRef"] = json_or_null(secret.previous_credential_ref);
    json["createdAtEpochMs"] = secret.created_at_epoch_ms;
    json["expiresAtEpochMs"] = secret.expires_at_epoch_ms;
    json["oauthFlow"] = json_or_null(secret.oauth_flow);
    json["deviceCode"] = json_or_null(secret.device_code);
    json["deviceIntervalSeconds"] = json_or_null(secret.device_interval_seconds);
    if (const auto& replaced = secret.previous_api_key_setup) {
        nlohmann::ordered_json setup;
        setup["provider"] = replaced->provider;
        setup["credentialRef"] = replaced->credential_ref;
        setup["status"] = replaced->status;
        setup["assistantAvailable"] = replaced->assistant_available;
        json["previousApiKeySetup"] = std::move(setup);
    }
    if (secret.previous_provider) json["previousProvider"] = *secret.previous_provider;
    return json;
}

std::string pending_provider_oauth_secret_to_text(const ProviderOAuthPendingSecret& secret) {
    return to_compact_json(pending_provider_oauth_secret_to_json(secret));
}

Result<ProviderOAuthPendingSecret> parse_pending_provider_oauth_secret(std::string_view text) {
    const auto json = TRY(parse_json_strict(text));
    if (!json.is_object()) return fail("expected a JSON object");
    ProviderOAuthPendingSecret secret;
    secret.provider = TRY(rj::required_text(json, "provider"));
    secret.owner_account_id = TRY(rj::signed_or(json, "ownerAccountId", 0));
    secret.token_url = TRY(rj::required_text(json, "tokenUrl"));
    secret.client_id = TRY(rj::required_text(json, "clientId"));
    secret.client_secret = TRY(rj::optional_text(json, "clientSecret"));
    secret.redirect_uri = TRY(rj::required_text(json, "redirectUri"));
    secret.code_verifier = TRY(rj::required_text(json, "codeVerifier"));
    secret.code_challenge = TRY(rj::required_text(json, "codeChallenge"));
    secret.state = TRY(rj::required_text(json, "state"));
    secret.scopes = TRY(rj::required_texts(json, "scopes"));
    const auto* params = TRY(rj::required(json, "extraTokenParams"));
    if (!params->is_array()) return fail("invalid type for `extraTokenParams`");
    for (const auto& param : *params) {
        if (!param.is_object()) return fail("invalid type for `extraTokenParams`");
        secret.extra_token_params.push_back(
            OAuthParam{TRY(rj::required_text(param, "key")), TRY(rj::required_text(param, "value"))});
    }
    secret.include_code_challenge_in_token = TRY(rj::required_bool(json, "includeCodeChallengeInToken"));
    secret.previous_credential_ref = TRY(rj::optional_text(json, "previousCredentialRef"));
    secret.created_at_epoch_ms = TRY(rj::unsigned_or(json, "createdAtEpochMs", 0));
    secret.expires_at_epoch_ms = TRY(rj::unsigned_or(json, "expiresAtEpochMs", 0));
    secret.oauth_flow = TRY(rj::optional_text(json, "oauthFlow"));
    secret.device_code = TRY(rj::optional_text(json, "deviceCode"));
    secret.device_interval_seconds = TRY(rj::optional_unsigned(json, "deviceIntervalSeconds"));
    if (auto found = json.find("previousApiKeySetup"); found != json.end() && !found->is_null()) {
        if (!found->is_object()) return fail("invalid type for `previousApiKeySetup`");
        secret.previous_api_key_setup =
            ReplacedApiKeySetup{TRY(rj::required_text(*found, "provider")), TRY(rj::required_text(*found, "credentialRef")),
                                TRY(rj::required_text(*found, "status")),
                                TRY(rj::required_bool(*found, "assistantAvailable"))};
    }
    secret.previous_provider = TRY(rj::optional_text(json, "previousProvider"));
    return secret;
}

std::string callback_credential_ref_of(const ProviderOAuthPendingSecret& secret) {
    return oauth_callback_credential_ref(secret.provider, secret.owner_account_id, secret.state);
}

Status save_pending_provider_oauth_secret(std::string_view reference, const ProviderOAuthPendingSecret& secret) {
    const auto root = TRY(resolve_workspace_root());
    return save_pending_provider_oauth_secret(root, reference, secret);
}

Status save_pending_provider_oauth_secret(const std::filesystem::path& root, std::string_view reference,
                                          const ProviderOAuthPendingSecret& secret) {
    const auto parsed = TRY(parse_provider_oauth_credential_ref(reference, kOAuthPendingSegment));
    if (parsed.owner_account_id != secret.owner_account_id ||
        parsed.provider_slug != slugify_credential_segment(secret.provider))
        return fail("Pending OAuth secret did not match its account-bound reference.");
    const auto text = pending_provider_oauth_secret_to_text(secret);
    const auto cipher = TRY(open_provider_oauth_cipher(parsed.owner_account_id));
    auto written =
        write_sealed_provider_oauth_secret(root, parsed.owner_account_id, reference, kOAuthPendingSegment, text, cipher);
    if (!written) return fail("Unable to save pending OAuth secret in encrypted workspace storage: " + written.error());
    return {};
}

Result<ProviderOAuthPendingSecret> load_pending_provider_oauth_secret(std::string_view reference) {
    const auto root = TRY(resolve_workspace_root());
    return load_pending_provider_oauth_secret(root, reference);
}

Result<ProviderOAuthPendingSecret> load_pending_provider_oauth_secret(const std::filesystem::path& root,
                                                                      std::string_view reference) {
    auto text = TRY(load_provider_oauth_secret_migrating_legacy(root, reference, kOAuthPendingSegment));
    if (!text) return fail("Pending OAuth secret is not available.");
    auto secret = parse_pending_provider_oauth_secret(*text);
    if (!secret) return fail("Unable to parse pending OAuth secret: " + rj::without_read_text(secret.error()));
    return secret;
}

Status delete_pending_provider_oauth_secret(std::string_view reference) {
    const auto root = TRY(resolve_workspace_root());
    return delete_pending_provider_oauth_secret(root, reference);
}

Status delete_pending_provider_oauth_secret(const std::filesystem::path& root, std::string_view reference) {
    return delete_provider_oauth_secret_by_reference(root, reference, kOAuthPendingSegment);
}

Status delete_pending_oauth_callback_record(const ProviderOAuthPendingSecret& secret) {
    return delete_provider_oauth_callback_record(secret.provider, secret.owner_account_id, secret.state);
}

void stamp_browser_login_times(ProviderOAuthPendingSecret& secret, std::uint64_t now_epoch_ms) {
    secret.oauth_flow = std::string(kOAuthFlowAuthorizationCode);
    secret.created_at_epoch_ms = now_epoch_ms;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    secret.expires_at_epoch_ms = now_epoch_ms > max - kBrowserLoginLifetimeMs ? max : now_epoch_ms + kBrowserLoginLifetimeMs;
    secret.device_code.reset();
    secret.device_interval_seconds.reset();
}

std::uint64_t now_epoch_millis() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace orvel
