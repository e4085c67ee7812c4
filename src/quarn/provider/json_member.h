#pragma once
// Reading provider JSON where a key on a non-object counts as absent.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace orvel::quarn {

// The deepest nesting of arrays and objects in a JSON text, counted outside strings.
inline int json_text_nesting(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// A provider's text read by the strict reader, so a hostile answer nested
// without end is refused before it is built: the value, the reader's refusal of
// the depth, or a discarded value when the text is no JSON at all (the caller's
// own words follow). What else the strict reader refuses (a repeated key, a
// byte order mark) reads as it always did, so the stream's scanned and whole
// readings still agree and no answer that was read before fails now.
inline Result<nlohmann::json> read_provider_json(std::string_view text) {
    auto value = parse_json_strict(text);
    if (value) return std::move(*value);
    if (json_text_nesting(text) > default_json_max_depth)
        return std::unexpected("Provider reply refused by the JSON reader: nesting deeper than " +
                               std::to_string(default_json_max_depth) + " levels");
    return nlohmann::json::parse(text, nullptr, false);
}

// The member's value, or nothing when the value is not an object or lacks the key.
inline const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// A stream position ("index"): a non-negative integer that fits in 64 bits, else nothing.
inline std::optional<std::uint64_t> non_negative_index(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace orvel::quarn
