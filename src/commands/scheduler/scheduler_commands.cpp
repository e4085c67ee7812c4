/*
 * Carries scheduler calls from decoded parameters to the scheduler's own functions and back as
 * JSON text. A body picks the worker state and its input by slot number, hands both on, and lets
 * schedule_record or run_record turn the outcome into the reply. Nothing is kept here between
 * calls; the shared state is the SchedulerWorkerState reached through the parameters.
 */
#include "commands/scheduler/scheduler_commands.h"

#include "commands/command_input_records.h"
#include "scheduler/scheduler_run_commands.h"
#include "scheduler/scheduler_schedule_commands.h"
#include "scheduler/scheduler_snapshot.h"

namespace orvel {

Result<CommandValue> read_scheduler_snapshot_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<SchedulerWorkerState>(0);
    const auto snapshot = TRY(build_scheduler_snapshot(state));
    return CommandValue::json_text(SchedulerSnapshot_write_json(snapshot));
}

namespace {

// A failed run leaves through TRY before the writer is called, so the writer is given a real
// record.
Result<CommandValue> run_record(Result<ScheduleRunRecord> run) {
    return CommandValue::json_text(ScheduleRunRecord_write_json(TRY(std::move(run))));
}

Result<CommandValue> schedule_record(Result<ScheduleRecord> schedule) {
    return CommandValue::json_text(ScheduleRecord_write_json(TRY(std::move(schedule))));
}

// An absent key and an explicit null both give nullopt, while "" stays a present, empty text. Any
// other non-string value, such as 5, makes get throw.
std::optional<std::string> optional_text(const nlohmann::json& input, const char* key) {
    const auto found = input.find(key);
    if (found == input.end() || found->is_null()) return std::nullopt;
    return found->get<std::string>();
}

// Filled by position, so the order must follow the fields of ScheduleCommandInput: two swapped
// texts would still compile. at throws when a required key is missing; only conversationId and
// prompt may be left out.
ScheduleCommandInput schedule_input(const nlohmann::json& input) {
    return {input.at("title").get<std::string>(),  input.at("capability").get<std::string>(),
            optional_text(input, "conversationId"), optional_text(input, "prompt"),
            input.at("rrule").get<std::string>(),  input.at("timeZone").get<std::string>(),
            input.at("enabled").get<bool>()};
}

}  // namespace

Result<CommandValue> create_schedule_command(const CommandContext&, DecodedParameters& parameters) {
    // State sits in slot 1 and input in slot 2 here, against 0 and 1 in the delete, state and
    // run-now bodies; the numbers must match the command's parameter list.
    return schedule_record(create_schedule(parameters.state<SchedulerWorkerState>(1), schedule_input(parameters.value(2))));
}

Result<CommandValue> update_schedule_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& input = parameters.value(2);
    // scheduleId lies in the same object as the schedule's fields; schedule_input reads past it.
    return schedule_record(update_schedule(parameters.state<SchedulerWorkerState>(1),
                                           input.at("scheduleId").get<std::string>(), schedule_input(input)));
}

Result<CommandValue> delete_schedule_command(const CommandContext&, DecodedParameters& parameters) {
    // Slot 1 is the id itself, a bare string rather than an object.
    return schedule_record(
        delete_schedule(parameters.state<SchedulerWorkerState>(0), parameters.value(1).get<std::string>()));
}

Result<CommandValue> set_schedule_state_command(const CommandContext&, DecodedParameters& parameters) {
    // Read by its own reader, so the object and the array form arrive alike.
    const auto& input = parameters.record<ScheduleStateInput>(1);
    return schedule_record(
        set_schedule_state(parameters.state<SchedulerWorkerState>(0), input.schedule_id, input.enabled));
}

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
    return run_record(cancel_schedule_run(parameters.state<SchedulerWorkerState>(1),
                                          parameters.value(2).at("runId").get<std::string>()));
}

}  // namespace orvel
