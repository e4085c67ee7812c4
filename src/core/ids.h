#pragma once
// Random identifiers: UUID version 4, RFC 4122 variant.
#include <string>
#include <string_view>

namespace orvel {

// 32 lower-case hexadecimal digits, no hyphens.
std::string new_uuid_v4_hex();
// The 36-character 8-4-4-4-12 form.
std::string new_uuid_v4_hyphenated();
// prefix + "-" + new_uuid_v4_hex(), e.g. "receipt-3f2a...".
std::string new_prefixed_id(std::string_view prefix);

}  // namespace orvel
