#pragma once
// Wrappers of the Pellion session, attachment, skill and project commands.
#include "commands/command_table.h"

namespace orvel {

// Parameters: path.
Result<CommandValue> pellion_attachment_preview_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, app, runtimeId.
Result<CommandValue> pellion_connect_runtime_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, projectPath, sourceHost, localPath, title.
Result<CommandValue> pellion_create_session_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, sessionId.
Result<CommandValue> pellion_delete_session_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: sourceHost.
Result<CommandValue> pellion_discover_projects_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime.
Result<CommandValue> pellion_native_skills_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: paths.
Result<CommandValue> pellion_prepare_attachments_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: app, runtime, sessionId, title.
Result<CommandValue> pellion_rename_session_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, enabled.
Result<CommandValue> pellion_set_delegate_enabled_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, sessionId, archived.
Result<CommandValue> pellion_set_session_archived_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, uploadId, name, mediaType, offset, bytes, done.
Result<CommandValue> pellion_stage_attachment_chunk_command(const CommandContext& context,
                                                            DecodedParameters& parameters);
// Parameters: runtime.
Result<CommandValue> pellion_system_headroom_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: runtime, skillId, markdown, baseHash.
Result<CommandValue> pellion_update_native_skill_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
