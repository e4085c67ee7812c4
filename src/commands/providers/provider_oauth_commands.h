#pragma once
// Wrappers of the provider OAuth sign-in commands: decode, call the provider
// operation, encode its answer (the sign-in progress or the workspace snapshot).
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> open_provider_oauth_authorization_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> poll_provider_oauth_callback_command(const CommandContext&, DecodedParameters& parameters);
// The same work as the poll, answering only its snapshot.
Result<CommandValue> finalize_provider_oauth_callback_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> complete_provider_oauth_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
