#pragma once
// Wrappers of the Pellion turn commands: submit, send, interrupt and the session window.
#include "commands/command_table.h"

namespace orvel {

// Parameters: app, runtime, sessionId, text, attachments, disposition, requestId.
Result<CommandValue> pellion_submit_turn_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: app, runtime, sessionId, text, attachments.
Result<CommandValue> pellion_send_turn_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, sessionId.
Result<CommandValue> pellion_interrupt_command(const CommandContext& context, DecodedParameters& parameters);

// Parameters: app, runtime, sessionId.
Result<CommandValue> pellion_open_session_window_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
