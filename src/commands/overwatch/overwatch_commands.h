#pragma once
// Wrappers of the overwatch commands: each resolves and initialises the
// workspace, holds the account-authority lock through its database work and
// checks the authority is unchanged before it answers.
#include "commands/command_table.h"

namespace orvel {

// Argument: request (AppendWorkEventRequest). Reply: AppendWorkEventResult.
Result<CommandValue> append_overwatch_work_event_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: workId. Reply: WorkSnapshot.
Result<CommandValue> read_overwatch_work_snapshot_command(const CommandContext& context,
                                                          DecodedParameters& parameters);
// Argument: workId. Reply: the prompt text as a JSON string.
Result<CommandValue> read_overwatch_observation_prompt_command(const CommandContext& context,
                                                               DecodedParameters& parameters);

}  // namespace orvel
