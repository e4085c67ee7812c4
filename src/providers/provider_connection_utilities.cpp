/*
 * Decides whether a provider id means xAI, reduces a URL to the parts fit for display, and turns a
 * provider state into its failed-login form. The three functions are independent and keep nothing
 * between calls. URL parsing is left to libcurl's URL API, whose handle and returned strings must
 * be freed here.
 */
#include "providers/provider_connection_utilities.h"

#include <memory>

#include <curl/curl.h>

#include "core/text.h"
#include "core/time.h"
#include "providers/xai/xai_oauth_settings.h"

namespace orvel {

bool is_xai_provider(std::string_view provider) {
    const auto id = lower_ascii(provider);
    // An empty part would be found in every id, so without the size test an empty domain alias
    // would make each provider count as xAI.
    const auto contains = [&](std::string_view part) { return !part.empty() && id.find(part) != std::string::npos; };
    // Containment: the set-up form's own name for the provider is "Grok / xAI".
    return contains("grok") || contains("xai") || contains(xai_oauth_domain());
}

std::string url_origin_and_path(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return "invalid URL";
    const std::string text(url);
    // Schemes libcurl cannot transfer are accepted too, since the URL is only shown and never
    // fetched.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "invalid URL";
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        // The text is copied first because curl_free ends the life of libcurl's buffer.
        std::string out(value);
        curl_free(value);
        return out;
    };
    std::string shown = part(CURLUPART_SCHEME).value_or("") + "://" + part(CURLUPART_HOST).value_or("unknown");
    // Without CURLU_DEFAULT_PORT a port equal to the scheme's default is not reported.
    if (auto port = part(CURLUPART_PORT)) {
        auto scheme = part(CURLUPART_SCHEME).value_or("");
        // An explicit 443 on https is hidden, while 8443 on https, or 443 on http, stays visible.
        const bool is_default = (scheme == "https" && *port == "443") || (scheme == "http" && *port == "80");
        if (!is_default) shown += ":" + *port;
    }
    return shown + part(CURLUPART_PATH).value_or("/");
}

ProviderState mark_provider_oauth_error(ProviderState state, std::string error, bool drop_credential_ref) {
    state.configured = false;
    state.oauth_auth_url.reset();
    state.oauth_error = std::move(error);
    state.oauth_listener_ready = false;
    state.oauth_expires_at_epoch_ms.reset();
    state.status = "oauth_error";
    state.assistant_available = false;
    state.updated_at = now_rfc3339_utc();
    if (drop_credential_ref) state.credential_ref.reset();
    return state;
}

}  // namespace orvel
