#pragma once
// The account-scoped tables of the companion store in their current shape, until
// the companion-store migrations take over their creation and history.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates, when missing, the account-scoped companion tables with their indexes,
// the sync-state columns added after account scoping, and the installation
// identity table. Records no migration version.
Status ensure_companion_store_tables(WorkspaceDatabase& db);

}  // namespace orvel
