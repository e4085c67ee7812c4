#pragma once
// Wrappers of the blob and file-import commands. All run on the blocking pool:
// they hash and copy chunk files, up to whole blobs at a finalisation.
#include "commands/command_table.h"

namespace orvel {

// Capture gate. Parameters: manifest / blobId, index, bytes / blobId.
Result<CommandValue> accept_artifact_blob_manifest_command(const CommandContext& context,
                                                           DecodedParameters& parameters);
Result<CommandValue> put_artifact_blob_chunk_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> finalize_artifact_blob_command(const CommandContext& context, DecodedParameters& parameters);

// Held-lock gate. Parameters: manifest, artifactId / scope, index, bytes / scope / scope, request.
Result<CommandValue> begin_artifact_file_import_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> put_artifact_file_import_chunk_command(const CommandContext& context,
                                                            DecodedParameters& parameters);
Result<CommandValue> finalize_artifact_file_import_command(const CommandContext& context,
                                                           DecodedParameters& parameters);
Result<CommandValue> commit_artifact_file_import_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
