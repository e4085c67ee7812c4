#pragma once
// The first command the front end calls: makes sure the workspace exists and is
// migrated, lets an interrupted provider login settle, and returns the snapshot.
#include <functional>

#include "core/result.h"
#include "provider_setup/provider_login_recovery.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kAccountCommandsDisabled =
    "ORVEL OS account commands are disabled because this process does not own the single-instance authority guard.";

using RecoverProviderLogin = std::function<Result<ProviderLoginRecovery>(WorkspaceDatabase&)>;

// Refuses until this process's setup has completed. Every step's error is passed on
// unchanged; no receipt is written.
Result<WorkspaceSnapshot> bootstrap_workspace(const RecoverProviderLogin& recover = recover_provider_login_state);

}  // namespace orvel
