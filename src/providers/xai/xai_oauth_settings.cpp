/*
 * Looks up the xAI sign-in settings by name with built-in fallbacks, and keeps nothing between
 * calls.
 */
#include "providers/xai/xai_oauth_settings.h"

#include "core/settings.h"
#include "core/text.h"

namespace orvel {

std::string xai_authorization_base_url() {
    return base_url_setting_or("ORVEL_XAI_AUTH_BASE_URL", "https://auth.x.ai");
}

std::string xai_oauth_domain() { return lower_ascii(setting_or("ORVEL_XAI_PROVIDER_ALIAS", "x.ai")); }

std::string xai_oauth_client_id() {
    return setting_or("ORVEL_XAI_OAUTH_CLIENT_ID", "6f0c8a5e-2b7d-4c1a-9e3f-7d5b2a8c4e10");
}

bool provider_oauth_allows_loopback_http() {
    // Lower-casing first lets "TRUE" and "Yes" count as on; "on", "0" or an unset value means off.
    const auto value = lower_ascii(setting_or("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", ""));
    return value == "1" || value == "true" || value == "yes";
}

}  // namespace orvel
