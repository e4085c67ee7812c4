#pragma once
// The agent list as the workspace shows it: this workspace's own rows and the
// agents the signed-in account brought from its other devices, by name.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "ombrel/sync/ombrel_sync_rows.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

// The local rows (read_agent_rows) with every imported agent whose id is not
// listed yet appended as a "medium"-risk, "synced" record, then a stable sort by
// name in byte order, so a local row comes before an imported one of its name.
std::vector<AgentRecord> merge_imported_agents(std::vector<AgentRecord> local,
                                               const std::vector<OmbrelImportedAgent>& imported);

// read_agent_rows for the account, merged with its imported agents (by name).
Result<std::vector<AgentRecord>> read_agent_records(WorkspaceDatabase& db, const std::optional<std::string>& account_ref,
                                                    const std::vector<OmbrelImportedAgent>& imported);

}  // namespace orvel
