#pragma once
// What the app-owned sign-in window does with each address it is about to
// load, what it stores when it meets the login's redirect, and the gate that
// opens it only on a provider's verified authorization endpoint.
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell/command_shell.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"

namespace orvel {

// "orvel-oauth" hosts "recover" and "cancel" (any other host: ignore); the
// login's own redirect (with its state) is a callback, including a provider's
// refusal such as a denied consent, so that it is recorded as the login's failure
// instead of landing on the loopback address where nothing listens; anything
// else is allowed.
ProviderSignInNavigation classify_provider_oauth_navigation(std::string_view url,
                                                            const ProviderOAuthPendingSecret& pending);

// Stores the callback record of a navigation classified as a callback: the URL
// when it carries the code, the provider's refusal as the record's error.
Status store_provider_oauth_navigation_callback(std::string_view url, const ProviderOAuthPendingSecret& pending);

// The sign-in window's gate and launcher: only OpenAI and xAI logins, only an
// https URL on the provider's verified authorization host.
Status open_provider_oauth_window(CommandShell& app, const ProviderOAuthPendingSecret& pending,
                                  std::string_view authorization_url);

}  // namespace orvel
