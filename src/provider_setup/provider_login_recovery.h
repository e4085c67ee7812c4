#pragma once
// Provider status after a restart: what the snapshot shows of the stored setup,
// and the command that re-reads it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The transient OAuth state shown on the snapshot's provider record.
struct ProviderLoginRecovery {
    std::optional<std::int64_t> oauth_expires_at_epoch_ms;
    std::optional<std::string> oauth_error;
    bool oauth_listener_ready = false;
};

// Takes the account-authority transition lock itself, only for each read and
// commit. Nobody signed in: nothing to report. A connected OAuth setup whose
// token cannot be read becomes "oauth_error"; a pending login is resumed, marked
// unavailable, or ended when it expired. An API-key setup in any status is left
// alone and reports its stored error.
Result<ProviderLoginRecovery> recover_provider_login_state(WorkspaceDatabase& db);

// Runs the recovery and answers the refreshed snapshot with its overlay.
Result<WorkspaceSnapshot> refresh_provider_recovery_state();

}  // namespace orvel
