#pragma once
// Wrappers of the continuity ledger's user commands: decode, call the ledger, encode.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> reset_ombrel_continuity_stream_baseline_command(const CommandContext& context,
                                                                     DecodedParameters& parameters);

// The payload is read by the ledger's own record reader; its refusal keeps the
// dispatcher's bad-argument wording. Answers the snapshot after the import,
// the sync summary and the redaction notice.
Result<CommandValue> import_ombrel_sync_payload_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
