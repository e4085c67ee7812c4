#pragma once
// Disconnecting the signed-in account's provider: the unconfigured state is
// committed, then every secret of the old setup is purged and the outcome recorded.
#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

Result<WorkspaceSnapshot> disconnect_provider();

}  // namespace orvel
