#pragma once
// Bodies of the plans commands, each for the signed-in account under the
// authority lock.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> plans_list_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> plans_get_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> plans_save_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> plans_delete_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> plans_mark_picked_up_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
