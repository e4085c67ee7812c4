#pragma once
// The per-account Teams state document: its decoder, writer and the invariants
// checked before every store and after every load.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "teams/teams_records.h"

namespace orvel {

// The document of an account that has stored nothing yet.
TeamsState empty_teams_state();

// Object or positional form (object keys in byte order); a `dispatchAuthorities`
// member is never read.
Result<TeamsState> decode_teams_state(const nlohmann::json& value);
// The stored text, read by the same rules with its keys in written order.
Result<TeamsState> decode_teams_state_text(std::string_view text);

// Compact JSON text, every key present, records' keys in declaration order.
Result<std::string> encode_teams_state(const TeamsState& state);

// "ssh:" and the trimmed SSH host in (full Unicode) lower case, or "local" without one.
std::string dispatch_host_key(const std::optional<std::string>& ssh_host);

// Nothing, or the message of the first failed check.
Status validate_teams_state(const TeamsState& state);

}  // namespace orvel
