#pragma once
// One run of a seat's command-line agent for one team task, whose result is
// taken only as the one typed snapshot the agent prints.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "teams/teams_records.h"

namespace orvel {

// What a runtime prints as its result; never written.
struct RuntimeSnapshotBody {
    std::optional<RuntimeSnapshotStatus> status;
    std::string outcome;
    std::vector<std::string> key_findings;
    std::vector<std::string> open_questions;
    std::vector<SnapshotReceipt> receipts;
};

inline constexpr std::size_t kTypedSnapshotMaxBytes = 262144;

std::string build_team_task_prompt(const TeamTaskExecutionRequest& request);

Result<RuntimeSnapshotBody> parse_typed_snapshot(std::string_view output);

// ORVEL_TEAMS_TASK_TIMEOUT_SECONDS, read at every run.
std::chrono::seconds team_task_timeout();

// Blocks until the runtime process (or `ssh`) and its tree have ended, at the
// latest after the task time-out.
Result<TeamAgentSnapshot> run_team_task_runtime(TeamTaskExecutionRequest request);

}  // namespace orvel
