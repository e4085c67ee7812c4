#pragma once
// Saving and skipping the signed-in account's provider setup.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// The argument `input` of save_provider_setup; texts as sent (trimming is the setup's).
struct ProviderInput {
    std::string provider;
    std::string method;
    std::optional<std::string> api_key;
    std::optional<std::string> label;
    std::optional<std::string> oauth_auth_url;
    std::optional<std::string> oauth_token_url;
    std::optional<std::string> oauth_client_id;
    std::optional<std::string> oauth_client_secret;
    std::optional<std::string> oauth_scopes;
    std::optional<std::string> oauth_redirect_uri;
};

// A JSON object (other keys ignored) or an array of the ten values in order.
Result<ProviderInput> decode_provider_input(const nlohmann::json& value);

// API key: the trimmed key goes to the OS credential store under a fresh
// account-scoped reference; the state becomes "stored_unverified". The replaced
// setup's secret is removed after the commit.
// OAuth: a login with PKCE starts; its pending transaction is stored sealed and
// the state becomes "oauth_pending" with the authorization URL (an earlier
// pending login is discarded; a connected token stays until the new login
// completes). Answers the refreshed snapshot.
Result<WorkspaceSnapshot> save_provider_setup(const ProviderInput& input);

// "skipped", keeping the account binding; refused while an OAuth login is pending.
Result<WorkspaceSnapshot> skip_provider_setup();

}  // namespace orvel
