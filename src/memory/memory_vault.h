#pragma once
// The default memory vault: a local folder "vault" inside the workspace's memory folder.
#include <filesystem>

#include "app/memory_vault_record.h"
#include "app/workspace_db.h"
#include "core/result.h"

namespace orvel {

// The record the system creates by default, updated now. Writes nothing.
MemoryVault build_default_memory_vault(const std::filesystem::path& root);

// When memory_vault has no 'default' row: creates the vault folder with its
// ".obsidian" folder and the context index note, then inserts the row.
// Failure: "Unable to create memory vault at <path>: <cause>".
Status ensure_default_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& root);

}  // namespace orvel
