#pragma once
// The per-agent voice settings table.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates agent_voice_settings and copies the legacy settings once; voice is
// not built yet, so nothing is created.
Status ensure_agent_voice_settings_table(WorkspaceDatabase& db);

}  // namespace orvel
