#pragma once
// The background companion's two tables in the workspace database.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates desktop_background_companion and desktop_background_account_activity
// when missing. Failure: "Unable to initialize desktop companion settings.".
Status create_background_companion_tables(WorkspaceDatabase& db);

}  // namespace orvel
