/*
 * Declares handlers that share one signature: each takes the command context and the decoded
 * parameters and returns either an answer or an error.
 */
#pragma once
// Wrappers of the phone sync link's read side, the sync-now action, the member
// export selection, the sync-folder export and the pairing-session reads.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> read_ombrel_sync_state_summary_command(const CommandContext& context,
                                                            DecodedParameters& parameters);
// The cursors and events of one snapshot, with the time the sync state was updated.
Result<CommandValue> read_ombrel_sync_events_command(const CommandContext& context, DecodedParameters& parameters);
// Starts the device listener although it only reports, and asks for no account authority.
Result<CommandValue> read_ombrel_sync_readiness_command(const CommandContext& context,
                                                        DecodedParameters& parameters);
// Blocks for the whole preparation and ring.
Result<CommandValue> trigger_ombrel_sync_now_command(const CommandContext& context, DecodedParameters& parameters);

// Parameter 0 is the member id, for pairing and unpairing alike; both answer with the export
// selection.
Result<CommandValue> pair_ombrel_member_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> unpair_ombrel_member_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> read_ombrel_member_export_selection_command(const CommandContext& context,
                                                                 DecodedParameters& parameters);

// Follows the stored member selection if there is one, and rewrites the snapshot files after the
// export.
Result<CommandValue> export_ombrel_agent_context_folders_command(const CommandContext& context,
                                                                 DecodedParameters& parameters);
// Reports on the export without running one.
Result<CommandValue> read_ombrel_export_status_command(const CommandContext& context, DecodedParameters& parameters);

// This and the device-state read below need an account authority and start the device listener.
Result<CommandValue> read_ombrel_pairing_session_command(const CommandContext& context,
                                                         DecodedParameters& parameters);
Result<CommandValue> read_ombrel_pairing_device_state_command(const CommandContext& context,
                                                              DecodedParameters& parameters);

}  // namespace orvel
