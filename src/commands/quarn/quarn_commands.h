#pragma once
// Wrappers of the built Quarn commands. Each takes the QuarnCommandState as
// parameter 0, decodes its record argument, calls the Quarn command operation
// of the same name and encodes the result.
#include "commands/command_table.h"

namespace orvel {

// Parameters: state.
Result<CommandValue> read_quarn_runtime_snapshot_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> list_quarn_models_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> export_quarn_skills_command(const CommandContext& context, DecodedParameters& parameters);

// Parameters: state, input.
Result<CommandValue> update_quarn_runtime_settings_command(const CommandContext& context,
                                                           DecodedParameters& parameters);
Result<CommandValue> create_quarn_conversation_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> update_quarn_identity_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> save_quarn_mcp_server_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> save_quarn_skill_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_quarn_memory_command(const CommandContext& context, DecodedParameters& parameters);

// Parameters: state, and the id (conversationId, serverId or skillId) or the payload text.
Result<CommandValue> read_quarn_conversation_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> list_quarn_conversations_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_quarn_run_progress_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> delete_quarn_mcp_server_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> refresh_quarn_mcp_server_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> delete_quarn_skill_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> import_quarn_skills_command(const CommandContext& context, DecodedParameters& parameters);

// Parameters: state, the application handle, input or runId.
Result<CommandValue> execute_quarn_turn_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> retry_quarn_run_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> resolve_quarn_tool_approval_command(const CommandContext& context, DecodedParameters& parameters);

// Parameters: state, runId or input.
Result<CommandValue> cancel_quarn_run_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> set_quarn_tool_permission_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
