#pragma once
// Projects of the signed-in account (table projects).
#include <vector>

#include "agents/project_record.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The live (not tombstoned) projects owned by the active account, by name in
// byte order; empty when nobody is signed in. Authority errors pass through.
Result<std::vector<ProjectRecord>> read_owned_projects(WorkspaceDatabase& db);

}  // namespace orvel
