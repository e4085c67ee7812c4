#pragma once
// Error bodies for phones and node agents go out with every member whose name
// looks like a credential replaced by "[REDACTED]". Names decide, never values.
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

// A member name reduced to its ASCII letters and digits, letters lower-cased,
// names one of the fifteen credential words.
bool is_secret_member_name(std::string_view name);

// A redacted copy; a secret member's value is replaced whole, not descended into.
nlohmann::json redact_json_secrets(const nlohmann::json& value);

}  // namespace orvel
