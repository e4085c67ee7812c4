#pragma once
// Brings a workspace root to the current folder layout and schema.
#include <filesystem>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// Creates the eleven folders, proves the pre-migration backup, creates the main
// schema and its added columns, runs every subsystem's migrations and seeds in a
// fixed order, reads the snapshot and publishes its files. Idempotent: on an
// up-to-date root only the snapshot files are replaced. The first failing step
// ends the call with that step's error text.
Result<WorkspaceSnapshot> initialize_workspace(const std::filesystem::path& root);

// Step 1 alone: the eleven folders with their parents; an existing folder is fine.
Status create_workspace_folders(const std::filesystem::path& root);

}  // namespace orvel
