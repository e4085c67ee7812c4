#pragma once
// The per-agent voice settings table.
#include "app/workspace_db.h"
#include "core/result.h"

namespace orvel {

// Creates agent_voice_settings and copies the legacy settings once; voice is
// not built yet, so nothing is created.
Status ensure_agent_voice_settings_table(WorkspaceDatabase& db);

}  // namespace orvel
