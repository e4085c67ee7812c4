#pragma once
// Credential material in memory content, in its least form: the shapes no
// memory may hold in plain text (private key blocks, bearer tokens, password
// and secret assignments, "sk-" API keys). Standard records are refused when
// their plain content holds one; sensitive records when a field outside the
// sealed set holds one.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct MemoryRecord;

// The path of the first string holding credential material ("$.title",
// "$.data.key", "$.tags[0]"), keys visited in byte order; nothing when none does.
std::optional<std::string> locate_credential_material(const nlohmann::json& value);

// "memory contains protected credential material at <path>".
Status check_memory_record_classification(const MemoryRecord& record);
// "sensitive memory has credential material outside the sealed field set at <path>".
Status check_sensitive_memory_unsealed_fields(const MemoryRecord& record);

}  // namespace orvel
