#pragma once
// A seat carrying out a team task: the single run the front end asks for, and
// the delegation worker of a dispatched batch, which moves the task through its
// states, records its outcome and tells the front end after each step.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "teams/teams_state_access.h"

namespace orvel {

inline constexpr std::string_view kDelegationProgressEvent = "teams://delegation-progress";

// Hands an event to every window; a failure to deliver is the emitter's to drop.
using TeamsEventEmitter = std::function<void(std::string_view event, std::string payload)>;

// The JSON payload of "teams://delegation-progress"; the state carries its dispatch authorities.
Result<std::string> delegation_progress_payload(const TeamTaskExecutionRequest& request, std::string_view state_word,
                                                const TeamsState& state, const std::optional<std::string>& ledger_error);

// Never fails: what happened is in the stored state and the events. `account_ref`
// is the account whose live task the dispatch registered; released at the end.
void run_dispatched_team_task(const WorkspaceSetUp& set_up, const std::string& account_ref,
                              TeamTaskExecutionRequest request, const TeamsEventEmitter& emit);

}  // namespace orvel
