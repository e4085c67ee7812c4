#pragma once
// The background job that carries out one delegated team task: moves the
// delegation through its states, runs the seat's work, records the outcome in
// the Teams ledger and publishes every state change. The Teams state, ledger,
// runtime and event belong to the team dispatch, reached here through callables.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct TeamTaskIds {
    std::string team_id;
    std::string seat_id;
    std::string task_id;
};

// The Teams state document as the dispatch hands it out: `teams` is the list of
// team records, each with `teamId` and `execution` {`detail`, `connected`}.
using TeamsStateDocument = nlohmann::json;

// The seat runtime's typed work result; `status` is "done", "failed" or absent.
struct TeamWorkResult {
    std::optional<std::string> status;
    nlohmann::json snapshot = nlohmann::json::object();
};

// The fields of the task's execution request, as the dispatch copied them.
using TeamTaskRequest = nlohmann::json;

struct TeamDelegationServices {
    std::function<Result<TeamsStateDocument>(const TeamTaskIds&, const std::string& state,
                                             const std::optional<TeamWorkResult>&, const std::optional<std::string>& error)>
        update_task_status;
    std::function<Result<TeamWorkResult>(const TeamTaskRequest&)> run_task_runtime;
    std::function<Result<TeamsStateDocument>(const TeamTaskIds&, const std::string& outcome,
                                             const std::optional<TeamWorkResult>&, const std::optional<std::string>& error)>
        record_outcome;
    std::function<void(const TeamTaskIds&, const std::string& state, const TeamsStateDocument&,
                       const std::optional<std::string>& message)>
        emit_progress;
};

struct TeamDelegationJob {
    TeamTaskIds ids;
    TeamTaskRequest request = nlohmann::json::object();
    std::shared_ptr<const TeamDelegationServices> dispatch;  // shared by the jobs of one dispatch
};

// Reports everything through the Teams state, the ledger and the progress events.
void run_delegated_team_task(TeamDelegationJob job);

}  // namespace orvel
