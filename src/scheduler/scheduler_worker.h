#pragma once
// The scheduler's worker that claims and finishes due runs.
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/state_registry.h"
#include "platform/shell/shell.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct SchedulerWorkerState;
struct SchedulerWorkerEnvironment;

// The worker's loop: a pass, then the state's pass interval or a wake, until
// the state is told to stop (the process's worker never is).
void run_scheduler_worker(std::shared_ptr<SchedulerWorkerState> state, SchedulerWorkerEnvironment environment);

// On the setup's connection: ensures the scheduler tables, registers the
// worker's state and starts its thread, which makes a pass every 5 seconds and
// at once when a run is asked for.
Status start_scheduler(StateRegistry& states, platform::Shell& shell, WorkspaceDatabase& db,
                       const std::filesystem::path& root, const std::string& device_id);

}  // namespace orvel
