/*
 * Gathers the schedules, runs, counts and worker status of the signed-in account into one value
 * and writes it as JSON. The account is captured first, and everything read from the database is
 * limited to it. Without an authorized account the result is still a success, with empty lists,
 * zero counts and a quarantined status.
 */
#include "scheduler/scheduler_snapshot.h"

#include "core/json_record_writer.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "scheduler/schedule_runs.h"
#include "scheduler/schedule_store.h"
#include "scheduler/scheduler_worker_pass.h"

namespace orvel {

// These names also stand in the list that validates schedules, so a schedule may be saved with one
// of them. Keep the two lists in step.
std::vector<std::string> blocked_schedule_capabilities() {
    return {"research", "document.create", "external.action", "hermes.dispatch"};
}

Result<SchedulerSnapshot> build_scheduler_snapshot(SchedulerWorkerState& state) {
    const auto& environment = state.environment;
    const auto authority = capture_scheduler_worker_authority(environment, state.workspace_root);
    SchedulerSnapshot snapshot;
    snapshot.supported_capabilities = {std::string(kQuarnPromptCapability)};
    snapshot.blocked_capabilities = blocked_schedule_capabilities();
    // Returns before this function opens the database, so the lists, counts and owner scope keep
    // their defaults.
    if (!authority) {
        // Nothing of a signed-out account stays open in memory.
        state.schedule_payloads.clear();
        snapshot.worker_status = "quarantined";
        snapshot.worker_detail = "Schedules are hidden and idle until their owning account is authorized.";
        snapshot.updated_at = now_rfc3339_utc(*environment.clock);
        return snapshot;
    }
    const auto owner = authority->account_id;
    auto db = TRY(open_workspace_db(state.workspace_root));
    ContinuityDataKeyStore keys(environment.credentials, true);
    const auto counts = read_scheduler_counts(db, owner, now_rfc3339_utc(*environment.clock));
    // Hands over the payload cache that the signed-out branch clears; entries must not outlive the
    // account they belong to.
    for (const auto& schedule : TRY(list_schedules(db, keys, owner, &state.schedule_payloads)))
        snapshot.schedules.push_back(build_schedule_record(schedule));
    snapshot.runs = TRY(list_schedule_runs(db, owner));
    // Read after the runs, so the status is never older than the runs beside it.
    const auto status = read_scheduler_worker_status(state);
    snapshot.active_account = true;
    snapshot.owner_scope = "current-account";
    snapshot.worker_status = status.status;
    snapshot.worker_detail = status.detail;
    snapshot.next_wake_at = counts.next_wake_at;
    snapshot.active_schedule_count = counts.active_schedule_count;
    snapshot.due_schedule_count = counts.due_schedule_count;
    snapshot.failed_run_count = counts.failed_run_count;
    // Taken anew at the end, so it can be slightly later than the time used for the due count.
    snapshot.updated_at = now_rfc3339_utc(*environment.clock);
    return snapshot;
}

// The key names are what the front end reads, so renaming one changes the interface.
std::string SchedulerSnapshot_write_json(const SchedulerSnapshot& snapshot) {
    std::vector<std::string> schedules, runs;
    // Each record is turned into JSON here and goes in raw below; written as text it would be
    // quoted and escaped a second time.
    for (const auto& schedule : snapshot.schedules) schedules.push_back(ScheduleRecord_write_json(schedule));
    for (const auto& run : snapshot.runs) runs.push_back(ScheduleRunRecord_write_json(run));
    return JsonRecordWriter{}
        .boolean("installedRuntime", snapshot.installed_runtime)
        .boolean("activeAccount", snapshot.active_account)
        .optional_text("ownerScope", snapshot.owner_scope)
        .text("workerStatus", snapshot.worker_status)
        .text("workerDetail", snapshot.worker_detail)
        .optional_text("nextWakeAt", snapshot.next_wake_at)
        .integer("activeScheduleCount", snapshot.active_schedule_count)
        .integer("dueScheduleCount", snapshot.due_schedule_count)
        .integer("failedRunCount", snapshot.failed_run_count)
        .raw("schedules", json_array_text(schedules))
        .raw("runs", json_array_text(runs))
        .text_list("supportedCapabilities", snapshot.supported_capabilities)
        .text_list("blockedCapabilities", snapshot.blocked_capabilities)
        .text("updatedAt", snapshot.updated_at)
        .finish();
}

}  // namespace orvel
