#pragma once
// The artifact schema migrations the workspace initialisation runs.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Applies the pending artifact migrations; the artifact store is not built yet.
Status migrate_artifact_store(WorkspaceDatabase& db);

}  // namespace orvel
