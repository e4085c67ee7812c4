#include "providers/xai/xai_oauth_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text.h"

namespace orvel {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A blank setting counts as unset.
std::string setting(const char* name, const char* fallback) {
    if (const char* raw = std::getenv(name)) {
        auto trimmed = trim_unicode_whitespace(raw);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fallback;
}

}  // namespace

std::string xai_authorization_base_url() {
    auto value = setting("ORVEL_XAI_AUTH_BASE_URL", "https://auth.x.ai");
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::string xai_oauth_domain() { return lower_ascii(setting("ORVEL_XAI_PROVIDER_ALIAS", "x.ai")); }

std::string xai_oauth_client_id() {
    return setting("ORVEL_XAI_OAUTH_CLIENT_ID", "6f0c8a5e-2b7d-4c1a-9e3f-7d5b2a8c4e10");
}

bool provider_oauth_allows_loopback_http() {
    const auto value = lower_ascii(setting("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", ""));
    return value == "1" || value == "true" || value == "yes";
}

}  // namespace orvel
