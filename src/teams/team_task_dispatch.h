#pragma once
// Hands a batch of tasks to the seats of the account's teams: checks the batch,
// marks each seat's delegation "assigned", stores the state and starts one
// delegation worker per task, each on a thread of its own.
#include <vector>

#include "core/result.h"
#include "teams/team_task_execution.h"

namespace orvel {

// The stored state with its dispatch authorities; the workers run each task
// through `run` and report through `emit`.
Result<TeamsState> dispatch_team_tasks(const WorkspaceSetUp& set_up, const std::vector<TeamTaskExecutionRequest>& requests,
                                       TeamsEventEmitter emit, TeamTaskRunner run);

}  // namespace orvel
