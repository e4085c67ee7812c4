#pragma once
// The tokens of a session that never became bound to a durable account.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

// Secret in both fields: never print it.
struct UnboundAccountSessionCleanupSecret {
    std::string access_token;
    std::optional<std::string> refresh_token;
    bool operator==(const UnboundAccountSessionCleanupSecret&) const = default;
};

// {"access_token": ..., "refresh_token": ... or null}, in that order.
nlohmann::ordered_json UnboundAccountSessionCleanupSecret_to_json(const UnboundAccountSessionCleanupSecret& secret);
std::string UnboundAccountSessionCleanupSecret_serialize(const UnboundAccountSessionCleanupSecret& secret);
// "access_token" required; a missing or null "refresh_token" is none; other members ignored.
// The error never quotes the text.
Result<UnboundAccountSessionCleanupSecret> UnboundAccountSessionCleanupSecret_deserialize(std::string_view text);

}  // namespace orvel
