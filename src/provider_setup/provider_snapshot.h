#pragma once
// The last phase of every provider command: under the transition lock, prove the
// committed state is still current, read the workspace snapshot, let the command
// overlay its transient provider fields, and publish the snapshot files.
#include <filesystem>
#include <functional>

#include "core/result.h"
#include "providers/provider_state.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

using ProviderSnapshotOverlay = std::function<void(ProviderState&)>;

Result<WorkspaceSnapshot> refresh_provider_workspace_snapshot(const std::filesystem::path& root,
                                                              const AccountBoundProviderState& committed,
                                                              const ProviderSnapshotOverlay& overlay = {});

// The root after initialising the workspace (its snapshot is not used).
Result<std::filesystem::path> prepare_provider_workspace();

}  // namespace orvel
