#pragma once
// Most workspace commands answer with the refreshed workspace snapshot.
#include "app/workspace_snapshot.h"
#include "app/workspace_snapshot_json.h"
#include "commands/command_table.h"

namespace orvel {

inline Result<CommandValue> snapshot_value(Result<WorkspaceSnapshot> snapshot) {
    if (!snapshot) return fail(snapshot.error());
    return CommandValue(to_ordered_json(*snapshot));
}

}  // namespace orvel
