#pragma once
// How far one agent may use the memory vault: its memory_agent_links row and the
// receipt that records the change.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "workspace/receipts.h"
#include "workspace/workspace_db.h"

namespace orvel {

// "scoped", "private", "full_vault" or "shared_mesh" after trimming; anything
// else (other letter case, empty) is "shared_mesh".
std::string normalize_memory_access_mode(std::string_view mode);

// Inserts or replaces the agent's link: enabled for every mode but "private",
// the scopes kept as given (order, blanks, repeats) as a compact JSON array.
Status upsert_memory_agent_link(WorkspaceDatabase& db, const std::string& agent_id, const std::string& mode,
                                const std::vector<std::string>& scopes, const std::string& now);

// "Set Agent Memory Access" for the agent's name, its result the stored mode.
Receipt memory_access_receipt(const std::string& agent_name, const std::string& mode, const std::string& now);

}  // namespace orvel
