#pragma once
// configure_memory_vault: points the workspace at a vault folder on this
// computer or on an attached machine, then indexes it.
#include "core/result.h"
#include "memory/store/memory_command_inputs.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// Checks the input, prepares the folder (a local one gets created with its
// scaffolding; a remote one must already be readable), stores the row as
// "ready", scans it and returns the refreshed snapshot.
Result<WorkspaceSnapshot> configure_memory_vault(const MemoryVaultInput& input);

}  // namespace orvel
