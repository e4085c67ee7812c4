#pragma once
// Continuity "projects" events written into the workspace's own projects
// table. It runs its own account checks (the projects bridge calls it too),
// never lowers a revision and never takes over another account's project.
#include <optional>
#include <string>
#include <string_view>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kProjectOwnedByAnotherAccount =
    "project_account_authority_denied: project id belongs to another account";

Status ensure_projects_table(WorkspaceDatabase& db);

// The stored owner (NULL as an empty optional inside), or no row.
Result<std::optional<std::optional<std::string>>> read_project_owner(WorkspaceDatabase& db,
                                                                     std::string_view project_id);

Status apply_continuity_project_event(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope);

}  // namespace orvel
