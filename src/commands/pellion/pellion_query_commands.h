#pragma once
// Wrappers of the asynchronous Pellion queries and the native turn: each hands its
// operation to the blocking pool and answers with its result or its error text.
#include <string_view>

#include "commands/command_table.h"

namespace orvel {

// Parameters: runtime, sessionId (optional).
Result<CommandValue> pellion_status_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, machines (optional), force (optional), app, surveyId (optional).
// With a surveyId, each entry (this computer's too) also goes out as it comes, as this event.
inline constexpr std::string_view pellion_runtime_host_answered_event = "pellion-runtime-host-answered";
Result<CommandValue> pellion_runtime_hosts_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: quarn, runtime.
Result<CommandValue> pellion_native_runtime_options_command(const CommandContext& context,
                                                            DecodedParameters& parameters);
// Parameters: runtime.
Result<CommandValue> pellion_usage_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: quarn, runtime, app, conversationId, messages, runtimeId, modelId.
Result<CommandValue> pellion_native_turn_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> pellion_native_turn_answer_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> pellion_native_turn_stop_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
