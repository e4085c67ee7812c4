#pragma once
// The scheduler's tables.
#include "app/workspace_db.h"
#include "core/result.h"

namespace orvel {

// Creates the scheduler tables when missing; the scheduler is not built yet.
Status init_scheduler_schema(WorkspaceDatabase& db);

}  // namespace orvel
