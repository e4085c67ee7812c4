#pragma once
// The scheduler's worker that claims and finishes due runs.
#include <filesystem>
#include <string>

#include "core/result.h"
#include "core/state_registry.h"
#include "platform/shell/shell.h"
#include "workspace/workspace_db.h"

namespace orvel {

// On the setup's connection: ensures the scheduler tables, registers the
// worker's state and starts its thread, which makes a pass every 5 seconds.
Status start_scheduler(StateRegistry& states, platform::Shell& shell, WorkspaceDatabase& db,
                       const std::filesystem::path& root, const std::string& device_id);

}  // namespace orvel
