#pragma once
// The worker's changes to the stored Teams state: a delegation moving through
// its run states, and the outcome of a finished run appended to the ledger.
// Each is one load, change and store under the Teams locks.
#include <optional>
#include <string>

#include "core/result.h"
#include "teams/teams_state_access.h"

namespace orvel {

// "running", "blocked" or "done"; a snapshot is filed first in the team's list
// and a blocked reason kept. A busy database is waited out a few times.
Result<TeamsState> transition_team_delegation(const WorkspaceSetUp& set_up, const std::string& team_id,
                                              const std::string& agent_id, const std::string& task_id,
                                              const std::string& new_state,
                                              const std::optional<TeamAgentSnapshot>& snapshot,
                                              const std::optional<std::string>& blocked_reason);

// "SUCCEEDED", "FAILED" or "UNKNOWN"; the entry copies the delegation's times.
Result<TeamsState> record_delegation_outcome_for_testing(const WorkspaceSetUp& set_up,
                                                         const TeamTaskExecutionRequest& request,
                                             const std::string& outcome,
                                             const std::optional<TeamAgentSnapshot>& snapshot,
                                             const std::optional<std::string>& blocked_reason);

struct FinishedDelegation {
    TeamsState stored;
    std::optional<std::string> ledger_error;  // the entry that could not be appended, and why
};

// The run's last transition and its outcome entry in one load and store, so a
// dispatch in between cannot take the seat and lose the entry. An entry that
// cannot be appended leaves the transition stored on its own, with the reason.
Result<FinishedDelegation> finish_team_delegation(const WorkspaceSetUp& set_up, const TeamTaskExecutionRequest& request,
                                                  const std::string& new_state,
                                                  const std::optional<TeamAgentSnapshot>& snapshot,
                                                  const std::optional<std::string>& blocked_reason,
                                                  const std::string& outcome);

// Exactly "assigned" or "running": the seat cannot take another task.
bool is_busy_delegation(const TeamDelegation& delegation);

// The team's execution detail once `new_state` is set and `active` delegations are busy.
std::string delegation_execution_detail(std::size_t active, const std::string& new_state);

}  // namespace orvel
