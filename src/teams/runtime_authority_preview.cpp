#include "teams/runtime_authority_preview.h"

namespace orvel {

std::optional<LaunchAuthoritySummary> preview_runtime_authority(const std::string& runtime_kind, bool remote) {
    TeamSeatRecord seat;
    seat.id = seat.team_id = seat.agent_id = "authority.preview";
    seat.name = seat.display_name = "Authority preview";
    seat.seat_key = "authority:" + runtime_kind;
    seat.runtime = seat.runtime_kind = runtime_kind;
    seat.model = "authority-preview";
    if (remote) seat.remote_host = "authority-preview-host";
    // The kind's name stands for the executable; the planner resolves it like any runtime.
    auto plan = build_team_seat_launch_plan(seat, "authority preview", runtime_kind);
    if (!plan) return std::nullopt;
    return plan->authority;
}

}  // namespace orvel
