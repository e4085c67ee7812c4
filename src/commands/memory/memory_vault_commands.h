#pragma once
// Wrappers of the Markdown memory vault commands. They take no state object:
// each opens the workspace database for its call.
#include "commands/command_table.h"

namespace orvel {

// Argument: input (MemoryVaultInput). Reply: the workspace snapshot.
Result<CommandValue> configure_memory_vault_command(const CommandContext& context, DecodedParameters& parameters);
// No argument. Reply: the workspace snapshot.
Result<CommandValue> sync_memory_vault_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: path. Reply: the MemoryFile.
Result<CommandValue> read_memory_file_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (MemoryFileSaveInput). Reply: {state, file}.
Result<CommandValue> save_memory_file_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (MemoryContextRequest). Reply: the MemoryContextPackage.
Result<CommandValue> build_memory_context_package_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
