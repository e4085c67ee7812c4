#pragma once
// Whether a URL is the loopback callback of one pending login, and its
// authorization code. The login's own redirect URI is checked against the
// loopback rules first, then the callback against that redirect URI and state.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"

namespace orvel {

// The authorization code exactly as decoded from the query (not trimmed).
Result<std::string> extract_oauth_callback_code(std::string_view callback_url,
                                                const ProviderOAuthPendingSecret& pending);

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped, at most 240
// characters kept, then trimmed: provider texts are shown only through it.
std::string sanitize_provider_oauth_text(std::string_view text);

// A provider's refusal (for example a consent denial) redirected to this
// login's exact redirect URI with its own state: the "<error>: <description>"
// text to record as the login's failure. None for anything else, including a
// callback that carries a code.
std::optional<std::string> provider_oauth_callback_refusal(std::string_view callback_url,
                                                           const ProviderOAuthPendingSecret& pending);

}  // namespace orvel
