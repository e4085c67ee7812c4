/*
 * Rebuilds the workspace snapshot with the login fields that recovery reports and writes it back.
 * recover_provider_login_state reads those fields from the database, and
 * refresh_provider_recovery_state lays them over a freshly read snapshot. Any failing step ends
 * the refresh before the write.
 */
#include "providers/provider_login_recovery.h"

#include "account/account_authority.h"
#include "agents/workspace_snapshot_reader.h"
#include "app/snapshot_files.h"
#include "app/workspace_paths.h"
#include "providers/provider_snapshot.h"
#include "providers/provider_state.h"

namespace orvel {

Result<ProviderLoginRecovery> recover_provider_login_state(WorkspaceDatabase& db) {
    // Held until return, so the authority and the provider state are read under one lock.
    auto guard = TRY(lock_account_authority_transition());
    auto authority = TRY(read_current_account_authority(db));
    if (!authority) return ProviderLoginRecovery{};
    auto bound = TRY(read_authorized_provider_state(db));
    // OAuth logins are resumed or ended by the OAuth login flow; this build keeps
    // no OAuth records, so every setup reports what is stored.
    return ProviderLoginRecovery{std::nullopt, bound.state.oauth_error, false};
}

Result<WorkspaceSnapshot> refresh_provider_recovery_state() {
    auto root = TRY(prepare_provider_workspace());
    // The lambda's scope ends the first connection before the second is opened.
    auto recovery = TRY([&]() -> Result<ProviderLoginRecovery> {
        auto db = TRY(open_workspace_db(root));
        return recover_provider_login_state(db);
    }());
    auto db = TRY(open_workspace_db(root));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    snapshot.provider.oauth_expires_at_epoch_ms = recovery.oauth_expires_at_epoch_ms;
    // Expiry and listener readiness are overwritten in every case, but a recovery without an error
    // leaves the snapshot's own error in place.
    if (recovery.oauth_error) snapshot.provider.oauth_error = recovery.oauth_error;
    snapshot.provider.oauth_listener_ready = recovery.oauth_listener_ready;
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace orvel
