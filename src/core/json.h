#pragma once
// The one strict JSON reader and the JSON writers of the system.
//   nlohmann::ordered_json: records written member by member in declared order.
//   nlohmann::json:         objects assembled as values; keys in ascending byte order.
// None of these functions lets an exception escape.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

inline constexpr int default_json_max_depth = 128;

// Exactly one JSON value with optional white space around it. Refuses duplicate
// keys (at any depth), bytes after the value, ill-formed UTF-8 and nesting of
// arrays/objects deeper than max_depth (max_depth levels are accepted).
// Integers stay integers (number_unsigned when not negative, else number_integer;
// is_number_integer() holds for both); only texts with a fraction or exponent,
// or integers beyond UINT64_MAX, are floats.
// The error is the cause alone, e.g. "duplicate key `name`",
// for the caller to put after its own context.
Result<nlohmann::json> parse_json_strict(std::string_view text, int max_depth = default_json_max_depth);
// Whether parse_json_strict would accept the text, found without building the
// value: a check that only needs the answer pays for no tree.
bool is_strict_json(std::string_view text, int max_depth = default_json_max_depth);
// The same reader keeping object members in the order they were written.
Result<nlohmann::ordered_json> parse_json_strict_ordered(std::string_view text,
                                                         int max_depth = default_json_max_depth);

// 2-space indent, `"key": value`, `[]` / `{}` for empty containers, a final LF.
// Non-ASCII is written raw; ill-formed UTF-8 in strings becomes U+FFFD.
std::string to_pretty_json(const nlohmann::json& value) noexcept;
std::string to_pretty_json(const nlohmann::ordered_json& value) noexcept;

// No white space at all and no final LF; same string rules as the pretty form.
std::string to_compact_json(const nlohmann::json& value) noexcept;
std::string to_compact_json(const nlohmann::ordered_json& value) noexcept;

// A JSON integer from 1 to the largest signed 64-bit value; nothing for anything
// else (12.0, "12", 0 and -5 included).
std::optional<std::int64_t> json_positive_int64(const nlohmann::json& value);

// Stored JSON text read leniently: the value it holds, or an empty object when
// it does not parse.
nlohmann::ordered_json parse_json_text_or_empty_object(std::string_view text);
// The strings of a JSON array of strings; empty for any other text.
std::vector<std::string> parse_string_list_json_or_empty(std::string_view text);

// An optional record member: its value, or null when absent.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace orvel
