/*
 * Answers the snapshot read and the three run commands from the worker state found in the decoded
 * parameters. Scheduler functions do the work; the bodies pick slots, read the ids from the JSON
 * input and send the resulting record back as JSON text.
 */
#include "commands/scheduler_commands.h"

#include "scheduler/scheduler_run_commands.h"
#include "scheduler/scheduler_snapshot.h"

namespace orvel {

Result<CommandValue> read_scheduler_snapshot_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<SchedulerWorkerState>(0);
    const auto snapshot = TRY(build_scheduler_snapshot(state));
    return CommandValue::json_text(SchedulerSnapshot_write_json(snapshot));
}

namespace {

// Takes the whole Result so that the three run bodies share one failure path: TRY returns the
// error before anything is written.
Result<CommandValue> run_record(Result<ScheduleRunRecord> run) {
    return CommandValue::json_text(ScheduleRunRecord_write_json(TRY(std::move(run))));
}

}  // namespace

Result<CommandValue> run_schedule_now_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& input = parameters.value(1);
    return run_record(run_schedule_now(parameters.state<SchedulerWorkerState>(0), input.at("scheduleId").get<std::string>(),
                                       input.at("idempotencyKey").get<std::string>()));
}

Result<CommandValue> retry_schedule_run_command(const CommandContext&, DecodedParameters& parameters) {
    return run_record(retry_schedule_run(parameters.state<SchedulerWorkerState>(0),
                                         parameters.value(1).at("runId").get<std::string>()));
}

Result<CommandValue> cancel_schedule_run_command(const CommandContext&, DecodedParameters& parameters) {
    // Slots are 1 and 2 here, one higher than in the run-now and retry bodies.
    return run_record(cancel_schedule_run(parameters.state<SchedulerWorkerState>(1),
                                          parameters.value(2).at("runId").get<std::string>()));
}

}  // namespace orvel
