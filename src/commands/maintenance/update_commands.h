#pragma once
// Bodies of check_update_manifest and install_update_from_manifest.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> check_update_manifest_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> install_update_from_manifest_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
