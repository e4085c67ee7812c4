#pragma once
// Wrappers of the Pellion queue, work-order, background-job, model and read commands.
// Every one takes the runtime as its first parameter, then the arguments in row order.
#include "commands/command_table.h"

namespace orvel {

// sessionId, jobId
Result<CommandValue> pellion_cancel_background_job_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId, requestId
Result<CommandValue> pellion_delete_queued_turn_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId
Result<CommandValue> pellion_list_background_jobs_command(const CommandContext& context, DecodedParameters& parameters);
// (no parameters)
Result<CommandValue> pellion_models_command(const CommandContext& context, DecodedParameters& parameters);
// modelId, sessionId?
Result<CommandValue> pellion_set_model_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId, policy
Result<CommandValue> pellion_set_model_policy_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId, requestId
Result<CommandValue> pellion_steer_queued_turn_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId, instruction, attachments, mode, requestId
Result<CommandValue> pellion_submit_work_order_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId, requestId, text
Result<CommandValue> pellion_update_queued_turn_command(const CommandContext& context, DecodedParameters& parameters);

// The read commands (asynchronous).
// sessionId, afterSeq
Result<CommandValue> pellion_events_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId
Result<CommandValue> pellion_list_queued_turns_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> pellion_list_sessions_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId
Result<CommandValue> pellion_list_work_orders_command(const CommandContext& context, DecodedParameters& parameters);
// sessionId, beforeSeq?
Result<CommandValue> pellion_transcript_page_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
