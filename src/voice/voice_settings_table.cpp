#include "voice/voice_settings_table.h"

namespace orvel {

Status ensure_agent_voice_settings_table(WorkspaceDatabase&) { return {}; }

}  // namespace orvel
