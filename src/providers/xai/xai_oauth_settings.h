#pragma once
// Where the xAI authorization server is and whom it trusts: each value is a
// setting (environment variable) over the built-in one, read on every use.
#include <string>

namespace orvel {

// ORVEL_XAI_AUTH_BASE_URL, default "https://auth.x.ai"; no trailing "/".
std::string xai_authorization_base_url();

// The registrable domain whose hosts are trusted as xAI endpoints: the same
// setting that names the xAI provider (ORVEL_XAI_PROVIDER_ALIAS, default "x.ai"),
// ASCII lower-cased.
std::string xai_oauth_domain();

// ORVEL_XAI_OAUTH_CLIENT_ID: the public client identifier sent as `client_id`.
std::string xai_oauth_client_id();

// ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP ("1", "true" or "yes"; default off):
// lets tests point OAuth endpoints at a plain-http server on this computer.
bool provider_oauth_allows_loopback_http();

}  // namespace orvel
