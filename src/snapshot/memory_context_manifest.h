#pragma once
// memory/context-manifest.json: what an agent may read from the memory vault.
#include <filesystem>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// Writes the manifest under the root from the snapshot: vault path, notes,
// agent links and the read policy. Replaces the file whole.
Status write_memory_context_manifest(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot);

}  // namespace orvel
