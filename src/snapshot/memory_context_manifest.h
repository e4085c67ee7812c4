#pragma once
// memory/context-manifest.json: what an agent may read from the memory vault.
#include <filesystem>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "snapshot/workspace_snapshot_json.h"

namespace orvel {

// The manifest from the snapshot: vault path, notes, agent links and the read policy.
OrderedJson memory_context_manifest(const WorkspaceSnapshot& snapshot);

// Writes the manifest under the root. Replaces the file whole.
Status write_memory_context_manifest(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot);

}  // namespace orvel
