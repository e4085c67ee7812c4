#include "scheduler/scheduler_worker.h"

#include "scheduler/scheduler_schema.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Schedules cannot be created yet, so there is no run to recover and no worker to start.
Status start_scheduler(platform::Shell&, WorkspaceDatabase& db, const std::filesystem::path&, const std::string&) {
    TRY(init_scheduler_schema(db));
    return {};
}

}  // namespace orvel
