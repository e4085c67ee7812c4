#pragma once
// Body of wipe_everything.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> wipe_everything_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
