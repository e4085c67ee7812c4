#pragma once
// The note index (table memory_notes) rebuilt by a read-only scan of the vault:
// a walk of a local folder, or a listing and reads over SSH on the attached machine.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_db.h"

namespace orvel {

// At most this many notes per scan (the local walk checks it once per folder).
inline constexpr std::size_t kMemoryVaultScanLimit = 500;

// The sync_memory_vault command: scans the default vault, leaves a
// "Sync Memory Vault" receipt and publishes the snapshot files.
Result<WorkspaceSnapshot> sync_memory_vault();

// Empties the index, collects the vault's notes, stores them with their
// backlinks, marks the vault "indexed" with its counts and rewrites the context
// manifest. A failure part way leaves the index as far as it got.
Status scan_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& workspace_root, const MemoryVault& vault);

// Writes every note into the index, then the vault row as "indexed" with the
// note count and the sum of the notes' link counts, updated now.
Status store_indexed_memory_notes(WorkspaceDatabase& db, MemoryVault vault, const std::vector<MemoryNote>& notes);

// Adds the ".md" notes of one local folder and its sub-folders below root.
// Hidden entries are skipped; linked folders are never entered, and a linked
// note is read only when its target lies inside the vault.
Status walk_memory_vault_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                                std::vector<MemoryNote>& notes);

}  // namespace orvel
