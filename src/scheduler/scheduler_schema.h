#pragma once
// The scheduler's tables.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates the scheduler tables when missing; the scheduler is not built yet.
Status init_scheduler_schema(WorkspaceDatabase& db);

}  // namespace orvel
