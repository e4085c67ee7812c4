#pragma once
// configure_memory_vault: points the workspace at a vault folder on this
// computer or on an attached machine, then indexes it.
#include "app/workspace_snapshot.h"
#include "core/result.h"
#include "memory/store/memory_command_inputs.h"

namespace orvel {

// Checks the input, prepares the folder (a local one gets created with its
// scaffolding; a remote one must already be readable), stores the row as
// "ready", scans it and returns the refreshed snapshot.
Result<WorkspaceSnapshot> configure_memory_vault(const MemoryVaultInput& input);

}  // namespace orvel
