#pragma once
// Small operations the provider sign-in, callback and verification paths share.
#include <string>
#include <string_view>

#include "providers/provider_state.h"

namespace orvel {

// True when the ASCII-lower-cased id contains "grok", "xai" or xAI's domain-style
// alias (ORVEL_XAI_PROVIDER_ALIAS, default "x.ai").
bool is_xai_provider(std::string_view provider);

// Scheme, "://", host ("unknown" without one), ":" and the port only when the URL
// names one other than the scheme's default, and the path. Query, fragment and
// user information are left out, so sign-in addresses can be shown without their
// state or challenge. A text that does not parse shows as "invalid URL".
std::string url_origin_and_path(std::string_view url);

// A copy in status "oauth_error", unconfigured and unavailable, with the error
// text; the credential reference is dropped when asked. Not stored.
ProviderState mark_provider_oauth_error(ProviderState state, std::string error, bool drop_credential_ref);

}  // namespace orvel
