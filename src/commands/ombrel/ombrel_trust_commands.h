#pragma once
// Wrappers of the companion trust commands: decode, call the trust layer, encode.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> clear_ombrel_peer_error_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> revoke_ombrel_trusted_device_command(const CommandContext& context,
                                                          DecodedParameters& parameters);
// create_ombrel_pairing_session and refresh_ombrel_pairing_session share this wrapper.
Result<CommandValue> create_ombrel_pairing_session_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> force_repair_ombrel_pairing_command(const CommandContext& context, DecodedParameters& parameters);
// Refusals are outcomes in the answer; only authority, lock and listener failures are errors.
Result<CommandValue> configure_ombrel_tailscale_serve_command(const CommandContext& context,
                                                              DecodedParameters& parameters);

}  // namespace orvel
