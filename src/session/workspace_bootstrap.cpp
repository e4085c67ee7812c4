#include "session/workspace_bootstrap.h"

#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"
#include "workspace/workspace_ready.h"

namespace orvel {

Result<WorkspaceSnapshot> bootstrap_workspace(const RecoverProviderLogin& recover) {
    // A second process, or one in repair mode, must not touch the workspace.
    if (!workspace_ready.load()) return fail(std::string(kAccountCommandsDisabled));
    const auto root = TRY(resolve_workspace_root());
    TRY(prepare_workspace(root));
    // A kept connection: a new one reads the whole schema before its first statement.
    auto db = TRY(take_workspace_db(root));
    const ProviderLoginRecovery recovery = TRY(recover(db));
    WorkspaceSnapshot snapshot = TRY(read_workspace_snapshot(db, root));

    snapshot.provider.oauth_expires_at_epoch_ms = recovery.oauth_expires_at_epoch_ms;
    snapshot.provider.oauth_listener_ready = recovery.oauth_listener_ready;
    if (recovery.oauth_error) snapshot.provider.oauth_error = recovery.oauth_error;

    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace orvel
