#pragma once
// Bodies of the scheduler commands.
#include "commands/command_table.h"

namespace orvel {

// The scheduler snapshot of the worker's registered state.
Result<CommandValue> read_scheduler_snapshot_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
