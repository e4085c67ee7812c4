#pragma once
// Wrappers of the provider setup commands: decode, call the provider operation,
// encode its answer (the refreshed workspace snapshot, or the verification result).
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> save_provider_setup_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> skip_provider_setup_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> disconnect_provider_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> verify_quarn_provider_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> refresh_provider_recovery_state_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
