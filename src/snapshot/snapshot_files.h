#pragma once
// The fourteen snapshot files under the workspace root. The system never reads
// them back; they mirror the database for the user and outside tools.
#include <array>
#include <filesystem>
#include <string_view>

#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "snapshot/workspace_snapshot_json.h"

namespace orvel {

// Relative paths in the order they are written and published; the whole
// snapshot comes last.
inline constexpr std::array<std::string_view, 14> kWorkspaceSnapshotFiles = {
    "system/account.json",      "vault/provider.json",       "memory/vault.json",
    "memory/notes.json",        "memory/agent-links.json",   "memory/context-manifest.json",
    "system/ombrel-sync.json",  "registry/machines.json",    "agents/profiles.json",
    "registry/dashboards.json", "projects/projects.json",    "actions/templates.json",
    "receipts/receipts.json",   "system/workspace.json",
};

// Held by every writer of the live snapshot files, so two writers never
// interleave their files.
PoisonableMutex& workspace_snapshot_publication_lock();

// One value as indented JSON and a line feed, replacing the file whole; a file
// that already holds exactly that text is not touched.
Status write_pretty_json_file(const std::filesystem::path& path, const OrderedJson& value);

// Writes the fourteen files in order. The first failure is returned; files
// before it are already replaced, files after it keep their earlier content.
// A root whose folders do not exist fails at the first file.
Status write_workspace_snapshot(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot);

}  // namespace orvel
