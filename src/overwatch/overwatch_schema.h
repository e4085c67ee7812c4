#pragma once
// The overwatch and native lane tables.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Applies the overwatch migrations; overwatch is not built yet.
Status migrate_overwatch_schema(WorkspaceDatabase& db);

// Creates native_lane_settings when missing; left to the lanes, which own its form.
Status ensure_native_lane_settings_table(WorkspaceDatabase& db);

}  // namespace orvel
