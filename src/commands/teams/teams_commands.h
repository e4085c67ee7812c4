#pragma once
// Wrappers of the Teams commands: the account's Teams state, and the tasks its seats run.
#include "commands/command_table.h"

namespace orvel {

Result<CommandValue> read_teams_state_command(const CommandContext&, DecodedParameters& parameters);
// Parameters: state (the whole document as the front end holds it).
Result<CommandValue> save_teams_state_command(const CommandContext& context, DecodedParameters& parameters);

// Parameters: the application (for the workers' events), requests (1 to 64 task requests).
Result<CommandValue> dispatch_team_tasks_command(const CommandContext& context, DecodedParameters& parameters);
// Parameters: request (one task request). Asynchronous: its steps run on the blocking pool.
Result<CommandValue> execute_team_task_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
