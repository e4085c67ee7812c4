#include "overwatch/overwatch_schema.h"

namespace orvel {

Status migrate_overwatch_schema(WorkspaceDatabase&) { return {}; }

Status ensure_native_lane_settings_table(WorkspaceDatabase&) { return {}; }

}  // namespace orvel
