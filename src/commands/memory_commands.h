#pragma once
// Wrappers of the memory commands that are built.
#include "commands/command_table.h"
#include "memory/memory_command_state.h"

namespace orvel {

// Arguments: memoryState, eventId, context (a MemoryContinuitySigningContext).
Result<CommandValue> sign_memory_continuity_event_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
