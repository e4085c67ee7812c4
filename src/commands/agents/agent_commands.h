#pragma once
// The agent commands. They take no state object: each opens the workspace
// database for its call and answers with the refreshed workspace snapshot.
#include "commands/command_table.h"

namespace orvel {

// Argument: input (AgentInput). Reply: the workspace snapshot.
Result<CommandValue> save_agent_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: agentId, accessMode, scopes (absent or null: none). Reply: the workspace snapshot.
Result<CommandValue> set_agent_memory_access_command(const CommandContext& context, DecodedParameters& parameters);

// Arguments: agentId, path. Reply: the AgentFileAnswer, content kept whole.
Result<CommandValue> read_agent_file_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: agentId. Reply: the AgentFileAnswer of the soul path, content trimmed when remote.
Result<CommandValue> read_agent_soul_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: agentId, path, content. Reply: the workspace snapshot with the receipt.
Result<CommandValue> save_agent_file_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: agentId, content. Reply: the workspace snapshot with the receipt.
Result<CommandValue> save_agent_soul_command(const CommandContext& context, DecodedParameters& parameters);

// Arguments: agentId, message, allowSudo (absent or null: false). Reply: the
// workspace snapshot, whose newest receipt holds the command's outcome.
Result<CommandValue> send_agent_message_command(const CommandContext& context, DecodedParameters& parameters);

// Arguments: seatId, approvalMode, allowedCapabilityIds (absent or null: none).
// Reply: the snapshot with the changed seat and the receipt at the head of its tool view.
Result<CommandValue> save_agent_tool_policy_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: seatId, capabilityId. Reply: the snapshot with the preview's receipt; nothing runs.
Result<CommandValue> run_agent_tool_preview_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
