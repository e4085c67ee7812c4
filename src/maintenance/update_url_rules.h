#pragma once
// What every update URL must satisfy, the authorization it may carry, and the
// texts by which a refused download is recognised and a token kept out of errors.
#include <optional>
#include <string>
#include <string_view>

#include "core/parsed_url.h"
#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kUpdateSignInRequired = "Sign in to your Vaskerune account to download this update.";
inline constexpr std::string_view kUpdateReleaseChannelPrefix = "/orvel-os-downloads/";

// The maker's update host (ORVEL_UPDATE_HOST), lower-cased.
std::string update_host();

// https, the update host or its "www." form, and the release channel's path.
Result<ParsedUrl> validate_update_url(std::string_view url, std::string_view host);

// "Bearer <token>" for a trimmed token of visible ASCII without quote or
// backslash, sent only to a URL that passes the rules; nothing otherwise.
std::optional<std::string> update_authorization_value(std::string_view url, const std::optional<std::string>& token,
                                                      std::string_view host);

bool is_update_sign_in_required(std::string_view text);

// Every occurrence of the trimmed token replaced by "[redacted]".
std::string redact_update_token(std::string text, const std::optional<std::string>& token);

}  // namespace orvel
