#pragma once
// Reading provider JSON where a key on a non-object counts as absent.
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::quarn {

// The member's value, or nothing when the value is not an object or lacks the key.
inline const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

}  // namespace orvel::quarn
