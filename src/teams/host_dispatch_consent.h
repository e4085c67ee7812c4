#pragma once
// Work starts only on machines the account has acknowledged once.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "teams/teams_state_access.h"

namespace orvel {

// The text naming the machines of the requests that the document has not
// acknowledged, each once as written; nothing when all are acknowledged.
std::optional<std::string> build_dispatch_consent_text(const TeamsState& state,
                                                       const std::vector<TeamTaskExecutionRequest>& requests);

// The consent text as an error for one request's host. Does not look up its team, seat or task.
Status require_host_dispatch_consent(const WorkspaceSetUp& set_up, const TeamTaskExecutionRequest& request);

}  // namespace orvel
