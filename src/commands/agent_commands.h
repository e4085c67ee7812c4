#pragma once
// The agent commands. They take no state object: each opens the workspace
// database for its call and answers with the refreshed workspace snapshot.
#include "commands/command_table.h"

namespace orvel {

// Argument: input (AgentInput). Reply: the workspace snapshot.
Result<CommandValue> save_agent_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: agentId, accessMode, scopes (absent or null: none). Reply: the workspace snapshot.
Result<CommandValue> set_agent_memory_access_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
