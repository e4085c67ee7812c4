#pragma once
// The signed-in account's Teams state, read and written under one process-wide lock.
#include <optional>
#include <string>

#include "account/account_authority.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

PoisonableMutex& teams_state_mutex();

struct TeamsAuthorityFrame {
    WorkspaceDatabase database;
    AccountAuthority authority;
};

// Opens the workspace and reads the signed-in account under the transition lock.
Result<TeamsAuthorityFrame> enter_teams_frame();
// The account must still be the one the frame was entered with.
Status leave_teams_frame(TeamsAuthorityFrame& frame);

// Whether the signed-in account has acknowledged dispatch to a host (none: this computer). Reads the
// stored state at every call, so an acknowledgement counts from the moment it is saved.
Result<bool> is_host_dispatch_acknowledged(const std::optional<std::string>& ssh_host);

}  // namespace orvel
