#pragma once
// Settings the user may give as environment variables over built-in values.
#include <string>
#include <string_view>

namespace orvel {

// The trimmed value of the environment variable, or the fallback when it is
// unset or blank (a blank setting counts as unset). Read on every call.
std::string setting_or(const char* name, std::string_view fallback);

// The same for a base address: trailing "/" are dropped so fixed paths join cleanly.
std::string base_url_setting_or(const char* name, std::string_view fallback);

}  // namespace orvel
