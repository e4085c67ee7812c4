#pragma once
// memory/context-manifest.json: what agents with memory access may read: the
// vault, its recent notes, every agent's access, the known agents, machines and
// dashboards, and the read and write policies. Keys in byte order at every depth.
#include <filesystem>
#include <string>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "snapshot/workspace_snapshot_json.h"

namespace orvel {

// The manifest from the snapshot, stamped `updated_at`.
OrderedJson memory_context_manifest(const WorkspaceSnapshot& snapshot, const std::string& updated_at);

// Writes the manifest under the root, stamped now. Replaces the file whole; the
// memory folder must exist.
Status write_memory_context_manifest(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot);

}  // namespace orvel
