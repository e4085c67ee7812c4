#pragma once
// What permission authority a Teams seat of one runtime kind would be launched
// with (the launch's authority, not the account authority).
#include <optional>
#include <string>

#include "teams/team_seat_launch_plan.h"

namespace orvel {

// Plans a synthetic preview seat for the runtime kind, on this computer or on a
// remote host, and returns only the launch's authority summary; absent when the
// planner refuses the seat. Writes nothing, starts nothing, uses no network.
std::optional<LaunchAuthoritySummary> preview_runtime_authority(const std::string& runtime_kind, bool remote);

}  // namespace orvel
