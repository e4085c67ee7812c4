#include "provider_setup/provider_oauth_navigation.h"

#include <cstdio>

#include "core/text.h"
#include "provider_setup/pending_provider_login_cancellation.h"
#include "providers/oauth_flow/oauth_callback_rules.h"
#include "core/parsed_url.h"
#include "providers/oauth_flow/provider_oauth_preset.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/provider_connection_utilities.h"
#include "providers/xai/xai_oauth_settings.h"

namespace orvel {

namespace {

std::optional<std::string> host_of(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host) return std::nullopt;
    return parsed->host;
}

// The verified authorization host of the login's provider, when it has an app-owned window.
std::optional<std::string> verified_authorization_host(std::string_view provider) {
    const auto lowered = lower_ascii(provider);
    if (lowered.find("openai") != std::string::npos) return host_of(openai_authorization_base_url());
    const auto domain = xai_oauth_domain();
    if (lowered.find("grok") != std::string::npos || lowered.find("xai") != std::string::npos ||
        (!domain.empty() && lowered.find(domain) != std::string::npos))
        return host_of(xai_authorization_base_url());
    return std::nullopt;
}

}  // namespace

ProviderSignInNavigation classify_provider_oauth_navigation(std::string_view url,
                                                            const ProviderOAuthPendingSecret& pending) {
    auto parsed = parse_url(url);
    if (parsed && parsed->scheme == "orvel-oauth") {
        const auto host = parsed->host.value_or("");
        if (host == "recover") return ProviderSignInNavigation::recover;
        if (host == "cancel") return ProviderSignInNavigation::cancel;
        return ProviderSignInNavigation::ignore;
    }
    const auto text = parsed ? parsed->serialize() : std::string(url);
    if (extract_oauth_callback_code(text, pending) || provider_oauth_callback_refusal(text, pending))
        return ProviderSignInNavigation::callback;
    return ProviderSignInNavigation::allow;
}

Status store_provider_oauth_navigation_callback(std::string_view url, const ProviderOAuthPendingSecret& pending) {
    if (extract_oauth_callback_code(url, pending))
        return save_provider_oauth_callback_record(callback_record_for(pending, std::string(url), std::nullopt));
    if (auto refusal = provider_oauth_callback_refusal(url, pending))
        return save_provider_oauth_callback_record(callback_record_for(pending, std::nullopt, *refusal));
    return fail("OAuth callback did not match the pending login.");
}

Status open_provider_oauth_window(CommandShell& app, const ProviderOAuthPendingSecret& pending,
                                  std::string_view authorization_url) {
    const std::string url(trim_unicode_whitespace(authorization_url));
    if (url.empty()) return fail("Pending OAuth authorization URL is unavailable.");
    auto parsed = parse_url(url);
    if (!parsed) return fail("OAuth authorization URL is invalid: " + parsed.error());
    auto expected_host = verified_authorization_host(pending.provider);
    if (!expected_host) return fail("The selected provider does not support an app-owned sign-in window.");
    if (parsed->scheme != "https" || parsed->host != *expected_host)
        return fail("ORVEL only opens an app-owned OAuth window for the provider's verified authorization endpoint.");
    std::fprintf(stderr, "ORVEL provider authorization navigation: %s\n", url_origin_and_path(url).c_str());

    ProviderSignInWindowRequest request;
    request.authorization_url = url;
    request.provider = pending.provider;
    request.hooks.classify = [pending](const std::string& address) {
        return classify_provider_oauth_navigation(address, pending);
    };
    request.hooks.store_callback = [pending](const std::string& address) {
        return store_provider_oauth_navigation_callback(address, pending);
    };
    request.hooks.cancel_login = [] { (void)cancel_pending_provider_oauth(); };
    return app.open_provider_sign_in_window(std::move(request));
}

}  // namespace orvel
