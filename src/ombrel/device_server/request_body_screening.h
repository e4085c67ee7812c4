#pragma once
// Request bodies as every JSON route reads them, refused when any member name
// looks like a credential: secrets never travel in wire payloads.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

// Only ASCII letters and digits kept, lower-cased; then any of the credential
// words inside, or a name that is or ends with "nonce", "otp" or "pin".
bool is_credential_shaped_member_name(std::string_view name);

// Names at any depth, objects in key order; an object whose "domain" is
// "vault.metadata" is left to the vault's own check.
Status screen_wire_payload_keys(const nlohmann::json& value);

// One JSON document nested at most 127 levels (of equal member names the last
// counts), or nothing. The depth is judged on the bytes before any value is
// built: a deeper document would exhaust the stack of whoever copies the value.
std::optional<nlohmann::json> parse_json_body_value(std::string_view body);

// Empty is {}; otherwise parse_json_body_value, then screened.
Result<nlohmann::json> parse_json_request_body(std::string_view body);

}  // namespace orvel
