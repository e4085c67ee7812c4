#pragma once
// The form of account_session_cleanup_status that knows the 'prepared' state.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Rebuilds account_session_cleanup_status, keeping every row, when its stored
// definition predates the 'prepared' state; a current table is left alone.
Status migrate_account_session_cleanup_schema(WorkspaceDatabase& db);

}  // namespace orvel
