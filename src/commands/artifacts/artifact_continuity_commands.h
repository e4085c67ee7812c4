#pragma once
// Wrappers of the five artifact commands that queue their change for the
// phone: decode, run the account-authority prologue, call the bridge's body,
// encode its answer.
#include "commands/command_table.h"

namespace orvel {

// Answers the outcome only.
Result<CommandValue> write_artifact_record_command(const CommandContext& context, DecodedParameters& parameters);
// Answers {"write": outcome, "sync": receipt or null}.
Result<CommandValue> mutate_artifact_record_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> tombstone_artifact_record_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> tombstone_artifact_and_queue_command(const CommandContext& context,
                                                          DecodedParameters& parameters);
Result<CommandValue> resolve_artifact_conflict_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
