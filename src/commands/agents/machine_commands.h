#pragma once
// Machines and the local network scan: save_machine, run_status_check,
// scan_local_network, cancel_local_network_scan and read_saved_machines.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> save_machine_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> run_status_check_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: app, scanId. Progress goes out as "local-network-scan-progress".
Result<CommandValue> scan_local_network_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> cancel_local_network_scan_command(const CommandContext& context, DecodedParameters& parameters);
// Arguments: since (a revision this call answered before, or null). Answers the saved machines'
// revision and, unless it is `since`, the machines: a screen asks often and reads the list only
// when it changed.
Result<CommandValue> read_saved_machines_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
