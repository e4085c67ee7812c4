#pragma once
// Wrappers of the artifact commands the front end calls for reads, blobs, file
// imports and workspace files. The blob, import and workspace-file commands
// run on the blocking pool: they hash, copy and write whole files.
#include "commands/command_table.h"

namespace orvel {

// Parameters: artifactId.
Result<CommandValue> read_artifact_record_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> read_artifact_snapshot_command(const CommandContext&, DecodedParameters& parameters);

// Parameters: relativePath.
Result<CommandValue> read_artifact_workspace_file_command(const CommandContext& context,
                                                          DecodedParameters& parameters);
// Parameters: relativePath, bytes, expectedHash (null: overwrite whatever is there).
Result<CommandValue> write_artifact_workspace_file_command(const CommandContext& context,
                                                           DecodedParameters& parameters);

}  // namespace orvel
