#pragma once
// Most workspace commands answer with the refreshed workspace snapshot.
#include "commands/command_table.h"
#include "snapshot/workspace_snapshot.h"
#include "snapshot/workspace_snapshot_json.h"

namespace orvel {

inline Result<CommandValue> snapshot_value(Result<WorkspaceSnapshot> snapshot) {
    if (!snapshot) return fail(snapshot.error());
    return CommandValue(to_ordered_json(*snapshot));
}

}  // namespace orvel
