#pragma once
// The overwatch and native lane tables.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates the work-event log (version 1) and adds its redaction count (version 2)
// when missing, and the table of each work's last fold; any number of runs.
Status migrate_overwatch_schema(WorkspaceDatabase& db);

// Creates native_lane_settings and its index when missing ("Unable to initialize
// native lane settings: ..."); the lanes run it before every use of the table.
Status ensure_native_lane_settings_table(WorkspaceDatabase& db);

}  // namespace orvel
