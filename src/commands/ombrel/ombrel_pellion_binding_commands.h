#pragma once
// Wrappers of the commands that connect a phone conversation to a Coding session
// of this computer: prepare the workspace, read the account authority, run the body.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> list_ombrel_pellion_conversations_command(const CommandContext& context,
                                                               DecodedParameters& parameters);
// Parameters: the Pellion runtime, conversationId, sessionId.
Result<CommandValue> bind_existing_ombrel_pellion_conversation_command(const CommandContext& context,
                                                                       DecodedParameters& parameters);
Result<CommandValue> unbind_ombrel_pellion_conversation_command(const CommandContext& context,
                                                                DecodedParameters& parameters);

}  // namespace orvel
