#pragma once
// Wrappers of the background companion's two commands.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> read_background_companion_status_command(const CommandContext&, DecodedParameters& parameters);
// Parameters: app, state, input (the three decoded booleans).
Result<CommandValue> update_background_companion_settings_command(const CommandContext&,
                                                                  DecodedParameters& parameters);

}  // namespace orvel
