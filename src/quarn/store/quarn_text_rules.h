#pragma once
// Text rules shared by the Quarn store inputs: lengths count the UTF-8 bytes of
// the trimmed text while the messages say "characters", except where a field
// counts characters; every Quarn timestamp is RFC 3339 UTC with milliseconds and "Z".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

std::string quarn_timestamp_now();

// The compact JSON text of a value; text that is not valid UTF-8 fails with the
// writer's message instead of being replaced.
Result<std::string> write_quarn_json_text(const nlohmann::json& value);

// What a text limit counts: UTF-8 bytes for most fields, Unicode scalar values for
// the few whose limit is in characters (the model).
enum class QuarnTextMeasure { utf8_bytes, scalars };

// The trimmed text, or "<label> is required" / "<label> exceeds <maximum> characters".
Result<std::string> validate_quarn_required_text(std::string_view label, std::string_view text, std::size_t maximum,
                                                 QuarnTextMeasure measure = QuarnTextMeasure::utf8_bytes);

// Absent or blank gives none; otherwise the trimmed text, or "Value exceeds <maximum> characters".
Result<std::optional<std::string>> validate_quarn_optional_text(const std::optional<std::string>& text,
                                                                std::size_t maximum);

// The text cut to at most max_scalars Unicode scalar values.
std::string truncate_quarn_scalars(std::string_view text, std::size_t max_scalars);

// Every character that is not an ASCII letter, an ASCII digit or "-" becomes "_".
std::string sanitize_quarn_id_segment(std::string_view text);

// Lower-cased ASCII, sanitized, "__" collapsed, "_" trimmed from both ends, cut to
// max_length characters: the tool-safe name of skills and generated MCP server ids.
// keep_hyphen: whether "-" survives the sanitizing.
std::string quarn_tool_safe_name(std::string_view text, std::size_t max_length, bool keep_hyphen);

}  // namespace orvel
