#pragma once
// A copy of a JSON value in which every member whose name reads as a credential
// holds "[REDACTED]". Only member names count; the device server puts every error
// body through it before a phone or node agent sees it.
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

// The name's ASCII letters and digits, letters lower-cased, are one of the
// credential words (token, apikey, setupcode, refreshtoken, ...).
bool is_secret_member_name(std::string_view name);

// Never fails; the value given is left as it was.
nlohmann::json redact_json_secrets(const nlohmann::json& value);

}  // namespace orvel
