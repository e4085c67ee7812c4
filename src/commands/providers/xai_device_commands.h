#pragma once
// Wrappers of the xAI device authorisation commands: decode, call the device
// flow with the real xAI transport and the shell's sign-in window, encode.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> start_xai_device_authorization_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> poll_xai_device_authorization_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> cancel_xai_device_authorization_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
