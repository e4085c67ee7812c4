#pragma once
// Wrappers of the account commands that the account area has built so far.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> bootstrap_workspace_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
