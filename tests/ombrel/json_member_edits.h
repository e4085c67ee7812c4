#pragma once
// One-member edits of a JSON fixture, for reader tables that vary one member per case.
#include <nlohmann/json.hpp>

namespace orvel::test {

inline nlohmann::json with(nlohmann::json base, const nlohmann::json::json_pointer& at, nlohmann::json value) {
    base[at] = std::move(value);
    return base;
}

inline nlohmann::json without(nlohmann::json base, const nlohmann::json::json_pointer& at) {
    base[at.parent_pointer()].erase(at.back());
    return base;
}

}  // namespace orvel::test
