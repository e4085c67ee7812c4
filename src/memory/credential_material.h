#pragma once
// Credential material in memory content: secret-naming keys, key blocks and
// secret assignments, well-known token prefixes and JSON Web Token shapes.
// Standard records are refused when their plain content holds one; sensitive
// records when a field outside the sealed set holds one. The patterns are
// detection rules over lower-cased text, not secrets.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct MemoryRecord;

// The location of the first hit, depth first with object keys in byte order:
// "$.data.apiKey" for a secret-naming key, "$.tags[2]:credential-token" for a
// string (kinds "credential-marker", "credential-token", "jwt"); nothing when clean.
std::optional<std::string> locate_credential_material(const nlohmann::json& value, std::string_view path = "$");

// Restricted and sensitive records never pass; a standard one only without
// credential material in its content fields.
Status check_memory_record_classification(const MemoryRecord& record);
// "sensitive memory has credential material outside the sealed field set at <location>".
Status check_sensitive_memory_unsealed_fields(const MemoryRecord& record);

}  // namespace orvel
