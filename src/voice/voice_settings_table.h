#pragma once
// The per-agent voice settings table, agent_voice_settings, with the one-way
// copy of the built-in agent's settings from the legacy quarn_voice_settings.
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "voice/voice_records.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates the table when missing, then copies legacy rows that are not there
// yet (never replacing one, so a later save is never undone). Safe to run on
// every call.
Status ensure_agent_voice_settings_table(WorkspaceDatabase& db);

// The stored row, or the defaults (not written) stamped with the clock's time.
Result<AgentVoiceSettings> read_agent_voice_settings(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                                     std::string_view agent_id,
                                                     const Clock& clock = system_clock());

// Inserts the row or replaces every non-key column; updated_at as given.
Status save_agent_voice_settings(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                 std::string_view agent_id, const AgentVoiceSettings& settings);

AgentVoiceSettings default_agent_voice_settings(const Clock& clock = system_clock());

}  // namespace orvel
