#pragma once
// The one write of save_agent: the cleaned input as one agents row, inserted or
// updated on its id.
#include <string>

#include "agents/agent_command_inputs.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The id as sent (blanks kept), else "agent-" and a new random UUID; the texts
// trimmed, blank optionals stored as NULL; status "registered", stamped `now`.
// Returns the id written.
Result<std::string> upsert_agent_row(WorkspaceDatabase& db, const AgentInput& input, const std::string& now);

}  // namespace orvel
