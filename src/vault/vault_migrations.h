#pragma once
// The API vault schema migrations the workspace initialisation runs.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Applies the pending vault migrations; the vault store is not built yet.
Status migrate_api_vault_store(WorkspaceDatabase& db);

}  // namespace orvel
