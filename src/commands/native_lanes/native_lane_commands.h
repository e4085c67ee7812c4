#pragma once
// Wrappers of the native lane commands, in the signed-in account frame.
#include "commands/command_table.h"

namespace orvel {

// No arguments. Reply: {"node": NativeLaneSnapshot, "overwatch": NativeLaneSnapshot}.
Result<CommandValue> read_native_lanes_snapshot_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (NativeLaneSettingsUpdate). Reply: the updated lane's NativeLaneSnapshot.
Result<CommandValue> update_native_lane_settings_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
