#pragma once
// Wrapper of `cancel_provider_oauth`: cancel the pending provider login, close the
// sign-in window, answer the refreshed workspace snapshot.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> cancel_provider_oauth_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
