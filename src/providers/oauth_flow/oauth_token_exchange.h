#pragma once
// The token endpoint of an authorization-code login: the form request, and the
// answer turned into the token payload that is stored.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"

namespace orvel {

// The route a token belongs to: "openrouter", "anthropic", "gemini", "grok" or
// "openai" (tested in that order), else "ORVEL Core provider route is unsupported".
Result<std::string> resolve_oauth_token_route(std::string_view provider);

// The answer with its members unchanged plus "_orvel" (route, token endpoint,
// client, obtained and expiry times). The OpenAI route also needs a refresh token
// and a positive integer expiry.
Result<nlohmann::json> normalize_oauth_token_response(const ProviderOAuthPendingSecret& pending,
                                                      const nlohmann::json& response);

// POSTs the authorization-code grant (form fields in the fixed order) to the
// login's token endpoint, retrying a transport failure up to 3 attempts. The
// endpoint must be https (see check_oauth_token_endpoint). Error texts never hold
// the code, the verifier, the client secret or a token.
Result<nlohmann::json> exchange_provider_oauth_code(const ProviderOAuthPendingSecret& pending, std::string_view code);

// The form body exchange_provider_oauth_code sends.
std::string provider_oauth_token_request_body(const ProviderOAuthPendingSecret& pending, std::string_view code);

}  // namespace orvel
