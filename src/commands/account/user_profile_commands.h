#pragma once
// Bodies of the user profile commands.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> list_user_profiles_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> add_user_profile_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> switch_user_profile_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> remove_user_profile_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
