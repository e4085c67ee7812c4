#pragma once
// Settings the user may give as environment variables over built-in values.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// The trimmed value of the environment variable, or the fallback when it is
// unset or blank (a blank setting counts as unset). Read on every call.
std::string setting_or(const char* name, std::string_view fallback);

// The same for a base address: trailing "/" are dropped so fixed paths join cleanly.
std::string base_url_setting_or(const char* name, std::string_view fallback);

// A duration given in whole milliseconds, at least 1; nothing when unset, blank or not such a number.
std::optional<std::chrono::milliseconds> milliseconds_setting(const char* name);

}  // namespace orvel
