#pragma once
// A seat carrying out a team task: the single run the front end asks for, and
// the delegation worker of a dispatched batch, which moves the task through its
// states, records its outcome and tells the front end after each step.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "teams/delegation_transitions.h"
#include "teams/teams_state_access.h"

namespace orvel {

inline constexpr std::string_view kDelegationProgressEvent = "teams://delegation-progress";
inline constexpr std::string_view kTeamsWorkerStopped =
    "The Teams runtime worker stopped unexpectedly. Verify the selected CLI and retry.";

// Hands an event to every window; a failure to deliver is the emitter's to drop.
using TeamsEventEmitter = std::function<void(std::string_view event, std::string payload)>;

// One run of the seat's runtime (`run_team_task_runtime` outside tests).
using TeamTaskRunner = std::function<Result<TeamAgentSnapshot>(TeamTaskExecutionRequest)>;

// Runs a job on a blocking worker and waits for it; an error when the job ended
// without finishing (it threw, or the pool stopped).
using BlockingWorker = std::function<Status(std::function<void()> job)>;

// The JSON payload of "teams://delegation-progress"; the state carries its dispatch authorities.
Result<std::string> delegation_progress_payload(const TeamTaskExecutionRequest& request, std::string_view state_word,
                                                const TeamsState& state, const std::optional<std::string>& ledger_error);

// The consent check, then the run, each on a blocking worker; nothing is stored.
Result<TeamAgentSnapshot> execute_team_task(const WorkspaceSetUp& set_up, const TeamTaskExecutionRequest& request,
                                            const BlockingWorker& blocking, const TeamTaskRunner& run);

// What a delegation worker does at each step, for one task.
struct DelegationWorkerSteps {
    std::function<Result<TeamsState>()> start_running;
    TeamTaskRunner run;
    // The last transition with its outcome entry (see finish_team_delegation).
    std::function<Result<FinishedDelegation>(const std::string& new_state,
                                             const std::optional<TeamAgentSnapshot>& snapshot,
                                             const std::optional<std::string>& blocked_reason,
                                             const std::string& outcome)>
        finish;
    std::function<void(std::string_view state_word, const TeamsState& state, const std::optional<std::string>& ledger_error)>
        emit_progress;
};

// The worker's sequence: running, the run, then done or blocked with the outcome
// recorded and each step reported. A transition that fails ends it without an
// event; a run that throws counts as a run that failed with the worker text.
void run_delegated_team_task(const TeamTaskExecutionRequest& request, const DelegationWorkerSteps& steps);

// Never fails: what happened is in the stored state and the events. `account_ref`
// is the account whose live task the dispatch registered; released at the end.
void run_dispatched_team_task(const WorkspaceSetUp& set_up, const std::string& account_ref,
                              TeamTaskExecutionRequest request, const TeamsEventEmitter& emit, const TeamTaskRunner& run);

}  // namespace orvel
