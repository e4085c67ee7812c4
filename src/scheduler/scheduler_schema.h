#pragma once
// The scheduler's tables.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates the three scheduler tables and their indexes when missing; safe to repeat.
Status init_scheduler_schema(WorkspaceDatabase& db);

}  // namespace orvel
