#pragma once
// Wrappers of the asynchronous Pellion queries and the native turn: each hands its
// operation to the blocking pool and answers with its result or its error text.
#include "commands/command_table.h"

namespace orvel {

// Parameters: runtime, sessionId (optional).
Result<CommandValue> pellion_status_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, machines (optional), force (optional).
Result<CommandValue> pellion_runtime_hosts_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: quarn, runtime.
Result<CommandValue> pellion_native_runtime_options_command(const CommandContext& context,
                                                            DecodedParameters& parameters);
// Parameters: runtime.
Result<CommandValue> pellion_usage_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: quarn, runtime, app, conversationId, messages, runtimeId, modelId.
Result<CommandValue> pellion_native_turn_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> pellion_native_turn_answer_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
