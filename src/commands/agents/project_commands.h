#pragma once
// save_project: one project of the signed-in account, saved for continuity.
#include "commands/command_table.h"

namespace orvel {

// Argument: input (ProjectInput). Reply: the workspace snapshot.
Result<CommandValue> save_project_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
