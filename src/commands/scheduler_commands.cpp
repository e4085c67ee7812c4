#include "commands/scheduler_commands.h"

#include "scheduler/scheduler_snapshot.h"

namespace orvel {

Result<CommandValue> read_scheduler_snapshot_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<SchedulerWorkerState>(0);
    const auto snapshot = TRY(build_scheduler_snapshot(state));
    return CommandValue::json_text(SchedulerSnapshot_write_json(snapshot));
}

}  // namespace orvel
