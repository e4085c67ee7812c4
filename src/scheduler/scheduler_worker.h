#pragma once
// The scheduler's worker that claims and finishes due runs.
#include <filesystem>
#include <string>

#include "core/result.h"
#include "platform/shell/shell.h"
#include "workspace/workspace_db.h"

namespace orvel {

// On the setup's connection: ensures the scheduler tables, recovers interrupted
// runs and starts the worker thread.
Status start_scheduler(platform::Shell& shell, WorkspaceDatabase& db, const std::filesystem::path& root,
                       const std::string& device_id);

}  // namespace orvel
