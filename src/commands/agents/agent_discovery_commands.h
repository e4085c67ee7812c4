#pragma once
// Probe one configured machine for agent runtimes and dashboards. Nothing but
// the run's receipt is written: what is found goes back to the front end.
#include "commands/command_table.h"

namespace orvel {

// Argument: machineId. Reply: {state, discovery}, the state read after the receipt.
Result<CommandValue> discover_agent_systems_command(const CommandContext& context, DecodedParameters& parameters);
// The same probe, its receipt counting the dashboard candidates.
Result<CommandValue> discover_machine_dashboards_command(const CommandContext& context,
                                                         DecodedParameters& parameters);

}  // namespace orvel
