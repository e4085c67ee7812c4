#pragma once
// The action templates the front end lists (table actions).
#include <string>
#include <vector>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ActionTemplate {
    std::string id;
    std::string name;
    std::string scope;
    std::string target;
    std::string mode;
    std::string risk;
    bool requires_confirmation = false;
    std::string created_at;

    bool operator==(const ActionTemplate&) const = default;
};

// Inserts the three built-in templates, only into an empty table: a table from
// which the user removed some of them is left as it is.
Status seed_default_actions(WorkspaceDatabase& db);

// id, name, scope, target, mode, risk, requires_confirmation, created_at of
// actions, each text required. Only a stored 1 requires confirmation; any other
// integer does not.
Result<ActionTemplate> read_action_row(const db::Statement& row);

// Every template, oldest first.
Result<std::vector<ActionTemplate>> query_action_rows(WorkspaceDatabase& db);

}  // namespace orvel
