#pragma once
// Wrappers of the account commands that the account area has built so far.
#include "commands/command_table.h"

namespace orvel {

// The three shared states sign-out and reconnect take, in this order:
// "memoryState", "quarnState", "pellionState".
Parameters account_change_states();

Result<CommandValue> bootstrap_workspace_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> sign_out_account_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> reconnect_account_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
