#pragma once
// Wrappers of the continuity ledger's user commands: decode, call the ledger, encode.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> reset_ombrel_continuity_stream_baseline_command(const CommandContext& context,
                                                                     DecodedParameters& parameters);

}  // namespace orvel
