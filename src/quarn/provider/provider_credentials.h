#pragma once
// The credential of a provider call: the stored API key, or the access token of a
// stored OAuth token, refreshed and written back first when it expires within 60
// seconds; the ChatGPT account id taken from an OpenAI access token; and the
// client settings built from a provider, an accepted run's snapshot, or the
// verified provider state.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_state.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel::quarn {

inline constexpr std::string_view kProviderSecretService = "ORVEL_OS_PROVIDER_SECRET";
inline constexpr std::string_view kProviderOAuthTokenService = "ORVEL_OS_PROVIDER_OAUTH_TOKEN";
inline constexpr std::chrono::seconds kOAuthRefreshSkew{60};
inline constexpr std::string_view kRetrySafePrivacyPolicy = "authorized_content_only.v1";

// "_orvel"."expiresAt", else "expires_at" (UNIX seconds or RFC 3339), else
// "_orvel"."obtainedAt" + "expires_in"; nothing when none applies.
Result<std::optional<SysMillis>> load_stored_oauth_expiry(const nlohmann::json& token);

// A token whose metadata names another route is refused.
Status check_oauth_token_route_binding(ProviderRoute route, const nlohmann::json& token);

// Posts the refresh grant and returns the new token JSON with "_orvel" updated and
// the old refresh token kept when the answer has none. Only to an https endpoint
// on the route's own authorization host (plain http to this computer only under
// ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP).
Result<nlohmann::json> refresh_provider_oauth_token(ProviderRoute route, const nlohmann::json& token,
                                                    std::string_view refresh_token, std::string_view access_token,
                                                    const Clock& clock = system_clock());

// The "chatgpt_account_id" claim of the access token's payload, trimmed; never fails.
std::optional<std::string> extract_chatgpt_account_id(std::string_view access_token);

// ORVEL_OPENAI_AUTH_CLAIM_KEY: the claims object of OpenAI access tokens.
std::string openai_auth_claim_key();

Result<ProviderClientSettings> build_provider_client_settings(std::string_view provider, std::string_view method,
                                                              const std::optional<std::string>& credential_ref,
                                                              ProviderCredentialStore& store,
                                                              const Clock& clock = system_clock());

// What an accepted run captured of its provider.
struct QuarnRunProviderSnapshot {
    std::optional<std::string> provider;
    std::string provider_method;
    std::optional<std::string> credential_ref;
    std::string privacy_policy;
};

Result<ProviderClientSettings> restore_quarn_run_provider_snapshot(const QuarnRunProviderSnapshot& run,
                                                                   ProviderCredentialStore& store,
                                                                   const Clock& clock = system_clock());

// Only a configured, assistant-available provider whose status is "verified",
// "oauth_connected" or "legacy_verified".
Result<ProviderClientSettings> require_verified_quarn_provider(const ProviderState& state,
                                                               ProviderCredentialStore& store,
                                                               const Clock& clock = system_clock());

}  // namespace orvel::quarn
