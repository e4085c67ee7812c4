#pragma once
// The phone pairings an account authorised, retired when that account stops being
// the active one.
#include "account/account_authority.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Ends every pairing of the leaving account, which must still be the active one:
// its pending bootstraps expire, its legacy pairing rows lose their secrets and
// the setup codes of all its bootstraps leave the cache. Runs in a transaction
// of its own on the connection.
Status retire_ombrel_pairing_authority(WorkspaceDatabase& db, const AccountAuthority& authority);

}  // namespace orvel
