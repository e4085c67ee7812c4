#pragma once
// Reading provider JSON where a key on a non-object counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace orvel::quarn {

// A provider's text read by the strict reader, so a hostile answer (nested
// without end, a repeated key) is refused before it is built: the value, a
// discarded value when the text is no JSON at all (the caller's own words
// follow), or the reader's refusal when it is JSON the reader will not take.
inline Result<nlohmann::json> read_provider_json(std::string_view text) {
    auto value = parse_json_strict(text);
    if (value) return std::move(*value);
    if (!nlohmann::json::accept(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return std::unexpected("Provider reply refused by the JSON reader: " + value.error());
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
