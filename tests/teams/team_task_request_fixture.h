#pragma once
// A task request that passes every field limit, for the adapter and run tests.
#include <optional>
#include <string>

#include "teams/teams_records.h"

namespace orvel::testing {

inline TeamTaskExecutionRequest sample_team_task_request(std::string kind = "codex",
                                                         std::optional<std::string> host = std::nullopt) {
    TeamTaskExecutionRequest request;
    request.team_id = "team.1";
    request.agent_id = "seat.1";
    request.task_id = "task.1";
    request.task_title = "Title";
    request.runtime_id = "runtime.1";
    request.runtime_kind = std::move(kind);
    request.runtime_label = "Codex";
    request.model_id = "m";
    request.instruction = "Do it";
    request.ssh_host = std::move(host);
    return request;
}

}  // namespace orvel::testing
