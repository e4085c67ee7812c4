#pragma once
// Retired built-in example rows of machines, agents and projects.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Deletes the retired built-in rows by id; user rows are never touched.
Status purge_legacy_seed_rows(WorkspaceDatabase& db);

}  // namespace orvel
