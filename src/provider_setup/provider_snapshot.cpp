#include "provider_setup/provider_snapshot.h"

#include "account/account_authority.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<WorkspaceSnapshot> refresh_provider_workspace_snapshot(const std::filesystem::path& root,
                                                              const AccountBoundProviderState& committed,
                                                              const ProviderSnapshotOverlay& overlay) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    TRY(check_provider_state_unchanged(db, committed));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    if (overlay) overlay(snapshot.provider);
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

Result<std::filesystem::path> prepare_provider_workspace() {
    auto root = TRY(resolve_workspace_root());
    TRY(initialize_workspace(root));
    return resolve_workspace_root();
}

}  // namespace orvel
