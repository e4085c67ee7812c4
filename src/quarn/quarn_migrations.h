#pragma once
// The Quarn schema migrations the workspace initialisation runs.
#include "app/workspace_db.h"
#include "core/result.h"

namespace orvel {

// Applies the pending Quarn migrations. The Quarn store is not built yet, so
// there is nothing to apply.
Status migrate_quarn_store(WorkspaceDatabase& db, bool require_account_bound_store);

}  // namespace orvel
