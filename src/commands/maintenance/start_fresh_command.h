#pragma once
// Body of start_fresh_app.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> start_fresh_app_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
