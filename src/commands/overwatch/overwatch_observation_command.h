#pragma once
// The observation command: the overwatch lane's model judges one work stream.
#include "commands/command_table.h"

namespace orvel {

// Argument: workId. Reply: OverwatchObservation. Writes nothing.
Result<CommandValue> run_overwatch_observation_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
