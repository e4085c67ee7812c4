#pragma once
// What the user enters to set a provider up; the OAuth presets read its endpoint fields.
#include <optional>
#include <string>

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

}  // namespace orvel
