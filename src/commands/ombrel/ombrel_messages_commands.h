#pragma once
// Wrappers of the phone-conversation commands: prepare the workspace, open the
// database, run the body, encode its record.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> read_ombrel_messages_snapshot_command(const CommandContext& context,
                                                           DecodedParameters& parameters);
Result<CommandValue> read_ombrel_messages_conversation_command(const CommandContext& context,
                                                               DecodedParameters& parameters);
// Rings the outbox doorbell after the queueing, also for an item stored earlier.
Result<CommandValue> queue_ombrel_messages_outbound_command(const CommandContext& context,
                                                            DecodedParameters& parameters);
Result<CommandValue> retry_ombrel_messages_outbox_command(const CommandContext& context,
                                                          DecodedParameters& parameters);
Result<CommandValue> read_continuity_avatar_asset_command(const CommandContext& context,
                                                          DecodedParameters& parameters);

}  // namespace orvel
