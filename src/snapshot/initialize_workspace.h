#pragma once
// Brings a workspace root to the current folder layout and schema.
#include <filesystem>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// On every call creates the eleven folders and proves the pre-migration backup;
// then creates the main schema and its added columns and runs every subsystem's
// migrations in a fixed order, the continuity crypto migrations and their
// start-up gate among them, once per root per process
// (workspace/workspace_setup_memo.h): the gate opens every sealed value, so
// later calls for the same database skip that part. The first failing step
// ends the call with that step's error text.
Status set_up_workspace(const std::filesystem::path& root);

// set_up_workspace, then on every call the default rows, the
// snapshot read and its files published. Idempotent: on an up-to-date root only
// the snapshot files are replaced.
Result<WorkspaceSnapshot> initialize_workspace(const std::filesystem::path& root);

// initialize_workspace without the snapshot: for a caller that reads and
// publishes its own afterwards, so the workspace is read once.
Status prepare_workspace(const std::filesystem::path& root);

// Step 1 alone: the eleven folders with their parents; an existing folder is fine.
Status create_workspace_folders(const std::filesystem::path& root);

}  // namespace orvel
