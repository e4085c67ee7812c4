#pragma once
// The pending OAuth login of a provider: everything its completion needs and that
// must never be shown in plain (PKCE verifier, client secret, device code),
// stored sealed as kind "pending" under
// "account:<owner>:provider:<slug>:oauth-pending:<state>".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

// One extra parameter of a token request.
struct OAuthParam {
    std::string key;
    std::string value;

    bool operator==(const OAuthParam&) const = default;
};

// An API-key setup a login replaces: it comes back when the login ends without
// completing, and its key is deleted only once the login has connected.
struct ReplacedApiKeySetup {
    std::string provider;
    std::string credential_ref;
    std::string status;
    bool assistant_available = false;

    bool operator==(const ReplacedApiKeySetup&) const = default;
};

struct ProviderOAuthPendingSecret {
    std::string provider;
    std::int64_t owner_account_id = 0;
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string redirect_uri;
    std::string code_verifier;
    std::string code_challenge;
    std::string state;
    std::vector<std::string> scopes;
    std::vector<OAuthParam> extra_token_params;
    bool include_code_challenge_in_token = false;
    std::optional<std::string> previous_credential_ref;
    std::uint64_t created_at_epoch_ms = 0;
    std::uint64_t expires_at_epoch_ms = 0;
    std::optional<std::string> oauth_flow;  // "authorization_code" or "device_code"
    std::optional<std::string> device_code;
    std::optional<std::uint64_t> device_interval_seconds;
    std::optional<ReplacedApiKeySetup> previous_api_key_setup;
    // The provider of the connection previous_credential_ref names, which may not be this login's.
    std::optional<std::string> previous_provider;

    bool operator==(const ProviderOAuthPendingSecret&) const = default;
};

inline constexpr std::string_view kOAuthFlowAuthorizationCode = "authorization_code";
inline constexpr std::string_view kOAuthFlowDeviceCode = "device_code";
// How long a browser login stays open.
inline constexpr std::uint64_t kBrowserLoginLifetimeMs = 600000;

// Compact, members in declared order, null for an absent optional; the replaced
// API-key setup and the previous provider are written only when there is one.
nlohmann::ordered_json pending_provider_oauth_secret_to_json(const ProviderOAuthPendingSecret& secret);
std::string pending_provider_oauth_secret_to_text(const ProviderOAuthPendingSecret& secret);
// Other members are ignored; a missing required member is named in the error;
// duplicate keys and trailing text are refused. The error carries no prefix.
Result<ProviderOAuthPendingSecret> parse_pending_provider_oauth_secret(std::string_view text);

// The reference of this login's callback secret.
std::string callback_credential_ref_of(const ProviderOAuthPendingSecret& secret);

// Seals the record under its pending reference; the reference must name the
// record's owner and the slug of its provider ("Pending OAuth secret did not match
// its account-bound reference."). Saving again replaces it (revision + 1).
Status save_pending_provider_oauth_secret(std::string_view reference, const ProviderOAuthPendingSecret& secret);
Status save_pending_provider_oauth_secret(const std::filesystem::path& root, std::string_view reference,
                                          const ProviderOAuthPendingSecret& secret);

// The sealed record, or an older credential-store entry (migrated on the way).
// "Pending OAuth secret is not available." when neither holds it.
Result<ProviderOAuthPendingSecret> load_pending_provider_oauth_secret(std::string_view reference);
Result<ProviderOAuthPendingSecret> load_pending_provider_oauth_secret(const std::filesystem::path& root,
                                                                      std::string_view reference);

// Deletes the sealed record and the older entry; both always run.
Status delete_pending_provider_oauth_secret(std::string_view reference);
Status delete_pending_provider_oauth_secret(const std::filesystem::path& root, std::string_view reference);

// Deletes the callback record of the login this record describes.
Status delete_pending_oauth_callback_record(const ProviderOAuthPendingSecret& secret);

// A browser login started now: "authorization_code", created now, expires ten minutes later.
void stamp_browser_login_times(ProviderOAuthPendingSecret& secret, std::uint64_t now_epoch_ms);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_epoch_millis();

}  // namespace orvel
