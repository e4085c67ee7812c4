#pragma once
// How a provider OAuth login starts: the provider's preset (endpoints, client,
// loopback redirect, scopes, extra parameters), the login's state and PKCE
// values, and the authorization URL the sign-in page opens on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_input.h"

namespace orvel {

struct ProviderOAuthPreset {
    std::string auth_url;
    std::string token_url;
    std::string client_id;
    std::string redirect_uri;
    std::vector<std::string> scopes;
    std::vector<OAuthParam> authorization_params;
    std::vector<OAuthParam> token_params;
    std::optional<std::string> client_secret;
    bool include_code_challenge_in_token = false;
};

// ORVEL_OPENAI_AUTH_BASE_URL (default "https://auth.openai.com", no trailing "/"):
// the OpenAI sign-in host the preset and the sign-in window trust.
std::string openai_authorization_base_url();
// ORVEL_OPENAI_OAUTH_CLIENT_ID: the public client identifier of the OpenAI sign-in.
std::string openai_oauth_client_id();

// True when the ASCII-lower-cased provider name contains "openai".
bool is_openai_oauth_provider(std::string_view provider);

// OpenAI, xAI, or the custom settings of the input. A custom token URL must be
// https (plain http only to this computer, and only when
// ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP is on), so the code, verifier and
// client secret never travel in clear.
Result<ProviderOAuthPreset> resolve_provider_oauth_preset(std::string_view provider, const ProviderInput& input);

// Cut at every white space and comma, pieces trimmed, empty pieces dropped.
std::vector<std::string> split_oauth_scopes(std::string_view text);

// The configured URL with its query replaced (a fragment stays): client_id,
// redirect_uri, response_type, scope (when any), state, code_challenge,
// code_challenge_method and the extra parameters whose key is not blank.
Result<std::string> build_provider_authorization_url(std::string_view auth_url, std::string_view client_id,
                                                     std::string_view redirect_uri,
                                                     const std::vector<std::string>& scopes, std::string_view state,
                                                     std::string_view code_challenge,
                                                     const std::vector<OAuthParam>& authorization_params);

// The login-code alphabet: no I, O, 0 or 1.
inline constexpr std::string_view kLoginCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// n characters of a grouped code; counter runs on across the groups.
std::string fill_login_code_group(std::string_view source, const std::array<std::uint8_t, 16>& extra,
                                  std::size_t& counter, std::size_t n);
// Three groups of n joined by "-", drawn from the given source and extra bytes.
std::string grouped_login_code_from(std::string_view source_hex_upper, const std::array<std::uint8_t, 16>& extra,
                                    std::size_t n);
// The same from two fresh random UUIDs v4.
std::string generate_grouped_login_code(std::size_t n);

// RFC 7636 S256: unpadded base64url of the SHA-256 of the verifier's bytes.
std::string pkce_s256_code_challenge(std::string_view verifier);

// The state and verifier of a new login, by provider.
struct OAuthLoginValues {
    std::string state;
    std::string code_verifier;
    std::string code_challenge;
};
OAuthLoginValues generate_oauth_login_values(std::string_view provider);

// Whether an endpoint may receive the login's secrets: https, or http to a loopback
// host when ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP is on.
Status check_oauth_token_endpoint(std::string_view token_url);

}  // namespace orvel
