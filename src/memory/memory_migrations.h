#pragma once
// The memory schema migrations the workspace initialisation runs.
#include <cstdint>
#include <vector>

#include "app/workspace_db.h"
#include "core/result.h"

namespace orvel {

// Applies the pending memory migrations and returns the versions applied. The
// memory store is not built yet, so nothing is applied.
Result<std::vector<std::int64_t>> migrate_memory_store(WorkspaceDatabase& db);

}  // namespace orvel
