#pragma once
// The form of account_session_cleanup_status that knows the 'prepared' state.
#include "app/workspace_db.h"
#include "core/result.h"

namespace orvel {

// Rebuilds account_session_cleanup_status, keeping every row, when its stored
// definition predates the 'prepared' state; a current table is left alone.
Status migrate_account_session_cleanup_schema(WorkspaceDatabase& db);

}  // namespace orvel
