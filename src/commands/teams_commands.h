#pragma once
// Wrappers of the two commands that read and save the account's Teams state.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> read_teams_state_command(const CommandContext&, DecodedParameters& parameters);
// Parameters: state (the whole document as the front end holds it).
Result<CommandValue> save_teams_state_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
