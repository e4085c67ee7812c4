#pragma once
// Bodies of the scheduler commands.
#include "commands/command_table.h"

namespace orvel {

// The scheduler snapshot of the worker's registered state.
Result<CommandValue> read_scheduler_snapshot_command(const CommandContext&, DecodedParameters& parameters);

// The schedule changes answer the saved schedule as its record.
Result<CommandValue> create_schedule_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> update_schedule_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> delete_schedule_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> set_schedule_state_command(const CommandContext&, DecodedParameters& parameters);

// The run commands answer the run as its record.
Result<CommandValue> run_schedule_now_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> retry_schedule_run_command(const CommandContext&, DecodedParameters& parameters);
Result<CommandValue> cancel_schedule_run_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
