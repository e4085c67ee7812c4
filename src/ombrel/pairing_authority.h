#pragma once
// The phone pairings an account authorised, retired when that account stops being
// the active one.
#include "account/account_authority.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Runs in a transaction of its own on the connection.
Status retire_ombrel_pairing_authority(WorkspaceDatabase& db, const AccountAuthority& authority);

}  // namespace orvel
