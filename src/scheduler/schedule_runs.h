#pragma once
// The run rows of the scheduler store: queuing due, manual and retried runs,
// the worker's claim and outcomes, cancellation, restart recovery and counts.
// Like the schedule rows, every operation runs on its caller's connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/strict_utc_timestamp.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "scheduler/schedule_run_record.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kScheduleRunNotFoundText = "Schedule run was not found for the active account.";

struct ScheduleRunIds {
    std::string run_id;
    std::string request_id;
};

// "schedule.run." and digits 1-24 of the material's SHA-256, "scheduler.request." and digits 25-48.
ScheduleRunIds derive_schedule_run_ids(std::string_view material);

struct DueScheduleRuns {
    std::vector<ScheduleRunRecord> runs;
    std::int64_t isolated = 0;
};

struct SchedulerCounts {
    std::optional<std::string> next_wake_at;
    std::int64_t active_schedule_count = 0;
    std::int64_t due_schedule_count = 0;
    std::int64_t failed_run_count = 0;
};

// An existing run of the same material comes back unchanged.
Result<ScheduleRunRecord> queue_schedule_run(WorkspaceDatabase& db, const Clock& clock, std::string_view schedule_id,
                                             std::int64_t owner, std::string_view trigger,
                                             const StrictUtcInstant& scheduled_for, std::int64_t attempt,
                                             std::string_view material);

// At most 16 due schedules, each in a savepoint of its own: a schedule whose
// data cannot be used is blocked for repair, while a busy database ends the
// pass untouched so the next one retries.
Result<DueScheduleRuns> queue_due_schedule_runs(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                std::int64_t owner);

// The due search alone, read-only: what the queueing above would take up, at
// the instant it was made.
struct DueScheduleSearch {
    StrictUtcInstant now;
    std::vector<std::string> schedule_ids;
};
Result<DueScheduleSearch> find_due_schedules(WorkspaceDatabase& db, const Clock& clock, std::int64_t owner);
Result<DueScheduleRuns> queue_due_schedule_runs(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                std::int64_t owner, const DueScheduleSearch& search);
// A queued run the claim would take.
Result<bool> has_claimable_schedule_run(WorkspaceDatabase& db, std::int64_t owner);

Result<ScheduleRunRecord> queue_manual_schedule_run(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                    std::string_view schedule_id, std::int64_t owner,
                                                    std::string_view idempotency_key);

Result<ScheduleRunRecord> queue_schedule_run_retry(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                   std::string_view run_id, std::int64_t owner);

// Oldest queued first; a run another claimer took in between is skipped.
Result<std::vector<ScheduleRunRecord>> claim_next_queued_schedule_run(WorkspaceDatabase& db, const Clock& clock,
                                                                      std::int64_t owner, std::int64_t limit);

Status attach_quarn_run_to_schedule_run(WorkspaceDatabase& db, const Clock& clock, std::string_view run_id,
                                        std::int64_t owner, std::string_view quarn_run_id);

Result<ScheduleRunRecord> complete_schedule_run(WorkspaceDatabase& db, const Clock& clock, std::string_view run_id,
                                                std::int64_t owner, std::string_view sync_status,
                                                const std::optional<std::string>& sync_receipt_id);

Result<ScheduleRunRecord> record_schedule_run_failure(WorkspaceDatabase& db, const Clock& clock, std::string_view run_id,
                                                      std::int64_t owner, std::string_view status,
                                                      std::string_view error_code, std::string_view error_message);

Result<ScheduleRunRecord> request_schedule_run_cancellation(WorkspaceDatabase& db, const Clock& clock,
                                                            std::string_view run_id, std::int64_t owner);

// Runs an earlier process left running or cancelling end failed, 'process_restarted'.
Result<std::int64_t> fail_interrupted_schedule_runs(WorkspaceDatabase& db, const Clock& clock, std::int64_t owner);

Result<std::optional<ScheduleRunRecord>> read_schedule_run(WorkspaceDatabase& db, std::string_view run_id,
                                                           std::int64_t owner);

// The newest 80 runs of the owner.
Result<std::vector<ScheduleRunRecord>> list_schedule_runs(WorkspaceDatabase& db, std::int64_t owner);

// Never fails: a query that fails counts 0.
SchedulerCounts read_scheduler_counts(WorkspaceDatabase& db, std::int64_t owner, std::string_view now);

}  // namespace orvel
