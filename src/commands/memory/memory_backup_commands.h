#pragma once
// Wrappers of the memory backup and runtime memory import commands: each runs
// its operation on the active memory session through the memory command gate.
#include <memory>

#include "commands/command_table.h"

namespace orvel {

// The `request` argument of import_runtime_memory_candidates: exactly the key candidateIds.
std::shared_ptr<const RecordReader> runtime_memory_import_request_reader();

// Arguments: state, path, appVersion.
Result<CommandValue> export_memory_node_backup_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: state, path.
Result<CommandValue> import_memory_node_backup_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: state.
Result<CommandValue> discover_runtime_memory_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: state, request (a RuntimeMemoryImportRequest).
Result<CommandValue> import_runtime_memory_candidates_command(const CommandContext& context,
                                                              DecodedParameters& parameters);

}  // namespace orvel
