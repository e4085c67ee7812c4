#pragma once
// Builds the workspace snapshot from the main database.
#include <filesystem>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Reads every member in declared order; the first failing reader's error is
// returned unchanged.
Result<WorkspaceSnapshot> read_workspace_snapshot(WorkspaceDatabase& db, const std::filesystem::path& root);

}  // namespace orvel
