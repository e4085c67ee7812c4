/*
 * Keeps the rows of scheduler_runs: it queues runs for due schedules, manual requests and retries,
 * claims them, and records how they end. A run moves from queued to running to completed or a
 * failure status, with cancelling between when a stop is asked for. Run ids are hashes of what
 * caused the run, so queueing the same cause again finds the first run. Only the due pass opens
 * savepoints here; elsewhere a caller that needs a row and its receipt to stand or fall together
 * must hold a transaction itself.
 */
#include "scheduler/schedule_runs.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/column_types.h"
#include "core/sha256.h"
#include "core/text.h"
#include "scheduler/schedule_instant.h"
#include "scheduler/schedule_rule.h"
#include "scheduler/schedule_store.h"
#include "scheduler/schedule_timing.h"
#include "scheduler/scheduler_receipts.h"

namespace orvel {

namespace {

constexpr std::int64_t kDueSchedulesPerPass = 16;
constexpr std::int64_t kListedRuns = 80;

std::string run_query(std::string_view where) {
    // The condition is pasted in as text, so callers pass fixed SQL and bind the values as ?1 and
    // on.
    return "SELECT " + std::string(kScheduleRunColumns) + " FROM scheduler_runs " + std::string(where);
}

Result<ScheduleRunRecord> read_existing_run(WorkspaceDatabase& db, std::string_view run_id, std::int64_t owner) {
    auto run = TRY(read_schedule_run(db, run_id, owner));
    if (!run) return fail(kScheduleRunNotFoundText);
    return std::move(*run);
}

bool is_valid_idempotency_key(std::string_view key) {
    if (key.size() < 8 || key.size() > 128) return false;
    for (char c : key) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == ':' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// A database another writer holds past the busy wait: nothing is wrong with the schedule.
bool is_busy(WorkspaceDatabase& db) {
    // The low byte is the primary result code, so extended codes match too: SQLITE_BUSY_SNAPSHOT
    // is 517, and 517 & 0xff is 5, SQLITE_BUSY. sqlite3_errcode tells of the latest call on the
    // handle, so this must be asked before another statement runs.
    const auto code = sqlite3_errcode(db.handle()) & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// An empty run means the schedule was checked and had nothing to queue, which is a success and not
// a fault.
struct DueItem {
    std::optional<ScheduleRunRecord> run;
};

Result<DueItem> queue_one_due_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                       std::string_view schedule_id, std::int64_t owner, const StrictUtcInstant& now) {
    const auto schedule = TRY(load_schedule(db, keys, schedule_id, owner));
    if (!schedule) return fail(kScheduleNotFoundText);
    if (!schedule->enabled || schedule->state != "active") return fail("Inactive schedules cannot queue runs.");
    if (!schedule->next_run_at) return fail("Due schedule has no next-run timestamp.");
    const auto due = TRY(parse_schedule_timestamp(*schedule->next_run_at));
    const auto rule = TRY(parse_schedule_rule(schedule->rrule));
    const auto slots = TRY(compute_schedule_catch_up(rule, due, now));
    if (!slots) return DueItem{};
    // With a due time of 09:00 and a latest slot of 12:00, one run is queued, for 12:00 and marked
    // "missed"; the slots before it get no run of their own. If the latest slot is 09:00 itself,
    // the run is "scheduled".
    const auto trigger = slots->latest == due ? "scheduled" : "missed";
    // The material is the schedule and its slot, so a slot queued before yields the same run id
    // and no second run. The text form of the instant is part of the hash: another form would give
    // old slots new ids.
    auto run = TRY(queue_schedule_run(db, clock, schedule->schedule_id, owner, trigger, slots->latest, 1,
                                      schedule->schedule_id + ":" + format_schedule_material_instant(slots->latest)));
    // Queueing and advancing happen in the caller's savepoint, so if this write fails the run just
    // queued is rolled back with it.
    if (!db.run("UPDATE scheduler_schedules SET next_run_at=?3, updated_at=?4 WHERE schedule_id=?1 AND "
                "owner_account_id=?2 AND enabled=1 AND state='active'",
                schedule->schedule_id, owner, format_schedule_timestamp(slots->next), format_schedule_timestamp(now)))
        return fail("Unable to advance the schedule next-run time.");
    return DueItem{std::move(run)};
}

}  // namespace

ScheduleRunIds derive_schedule_run_ids(std::string_view material) {
    const auto digest = sha256_hex(material);
    // The 64 hex digits are cut up: digits 0 to 23 name the run, 24 to 47 the request, and the
    // last 16 are left out. The same material gives the same pair.
    return {"schedule.run." + digest.substr(0, 24), "scheduler.request." + digest.substr(24, 24)};
}

Result<ScheduleRunRecord> queue_schedule_run(WorkspaceDatabase& db, const Clock& clock, std::string_view schedule_id,
                                             std::int64_t owner, std::string_view trigger,
                                             const StrictUtcInstant& scheduled_for, std::int64_t attempt,
                                             std::string_view material) {
    const auto ids = derive_schedule_run_ids(material);
    // An existing run comes back as it stands, whatever its status and whatever the other
    // arguments say, and without a new receipt.
    if (auto existing = TRY(read_schedule_run(db, ids.run_id, owner))) return std::move(*existing);
    const auto now = now_rfc3339_utc(clock);
    // ?8 fills both created_at and updated_at. The stored slot loses its fraction, while the
    // receipt below keeps it: a quarter second past 09:00:00 ends in "09:00:00Z" in the row and in
    // "09:00:00.250Z" in the receipt.
    if (!db.run("INSERT OR IGNORE INTO scheduler_runs (run_id, schedule_id, owner_account_id, trigger, scheduled_for, "
                "attempt, status, request_id, cancellation_requested, sync_status, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'queued', ?7, 0, 'not_attempted', ?8, ?8)",
                ids.run_id, schedule_id, owner, trigger, format_schedule_timestamp(scheduled_for), attempt,
                ids.request_id, now))
        return fail("Unable to queue the schedule run.");
    // An ignored insert stored no run, so it gets no receipt either.
    if (db.changes() != 1) return fail(kScheduleRunNotFoundText);
    TRY(record_scheduler_receipt(db, clock, schedule_id, ids.run_id, owner, "run", "queued", "Schedule run queued",
                                 nlohmann::json{{"attempt", attempt},
                                                {"requestId", ids.request_id},
                                                {"scheduledFor", format_schedule_receipt_instant(scheduled_for)},
                                                {"trigger", trigger}}));
    return read_existing_run(db, ids.run_id, owner);
}

Result<DueScheduleSearch> find_due_schedules(WorkspaceDatabase& db, const Clock& clock, std::int64_t owner) {
    DueScheduleSearch search;
    // The clock is read once and travels with the ids, so the pass that queues them works with the
    // same moment the search used.
    search.now = schedule_instant_from_time_point(clock.now());
    // Both sides of the comparison are text cut to the second: at 09:00:00.7 the bound ends in
    // 09:00:00Z, and a schedule for 09:00:00Z is already due.
    auto ids = db.query_all(
        "SELECT schedule_id FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 AND state='active' "
        "AND next_run_at IS NOT NULL AND next_run_at<=?2 ORDER BY next_run_at, schedule_id LIMIT ?3",
        [](const db::Statement& row) { return account_columns::text(row, 0); }, owner,
        format_schedule_timestamp(search.now), kDueSchedulesPerPass);
    if (!ids) return fail("Unable to inspect due schedules.");
    search.schedule_ids = std::move(*ids);
    return search;
}

Result<bool> has_claimable_schedule_run(WorkspaceDatabase& db, std::int64_t owner) {
    // These conditions are the ones claim_next_queued_schedule_run selects by; change them
    // together, or this will announce runs that no claim picks up.
    const auto found = db.query_optional(
        "SELECT 1 FROM scheduler_runs run JOIN scheduler_schedules schedule ON schedule.schedule_id = run.schedule_id "
        "WHERE run.owner_account_id=?1 AND schedule.owner_account_id=?1 AND run.status='queued' AND "
        "run.cancellation_requested=0 AND schedule.enabled=1 AND schedule.state='active' LIMIT 1",
        [](const db::Statement& row) { return row.column_int64(0); }, owner);
    if (!found) return fail("Unable to inspect queued schedule runs.");
    return found->has_value();
}

Result<DueScheduleRuns> queue_due_schedule_runs(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                std::int64_t owner) {
    return queue_due_schedule_runs(db, keys, clock, owner, TRY(find_due_schedules(db, clock, owner)));
}

Result<DueScheduleRuns> queue_due_schedule_runs(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                std::int64_t owner, const DueScheduleSearch& search) {
    const auto now = search.now;
    const auto now_text = format_schedule_timestamp(now);
    const auto* ids = &search.schedule_ids;

    DueScheduleRuns result;
    for (const auto& id : *ids) {
        // Each schedule gets its own savepoint, so one that fails takes back only its own writes
        // and does not undo those before it.
        if (!db.execute("SAVEPOINT scheduler_due_item")) return fail("Unable to isolate a due schedule.");
        auto item = queue_one_due_schedule(db, keys, clock, id, owner, now);
        if (item) {
            if (!db.execute("RELEASE scheduler_due_item")) return fail("Unable to commit a due schedule.");
            if (item->run) result.runs.push_back(std::move(*item->run));
            continue;
        }
        // Read before the rollback, whose own result would replace the error code.
        const bool busy = is_busy(db);
        if (!db.execute("ROLLBACK TO scheduler_due_item; RELEASE scheduler_due_item"))
            return fail("Unable to isolate an invalid due schedule.");
        // Another writer held the database: the schedule is sound, and blocking
        // it would leave it off until the user saved it again.
        if (busy) return std::unexpected(std::move(item).error());
        // Every failure other than busy ends here, under one fixed reason. Clearing enabled, state
        // and next_run_at takes the schedule out of the due search, and the runs it still has
        // queued are not claimed while it is blocked.
        if (!db.run("UPDATE scheduler_schedules SET enabled=0, state='blocked', next_run_at=NULL, "
                    "blocked_reason='Schedule timing requires repair.', updated_at=?3 "
                    "WHERE schedule_id=?1 AND owner_account_id=?2 AND state='active'",
                    id, owner, now_text))
            return fail("Unable to quarantine an invalid due schedule.");
        // No change means the schedule was gone or no longer active, so there is nothing to
        // announce; it still counts as isolated below.
        if (db.changes() == 1)
            TRY(record_scheduler_receipt(db, clock, id, std::nullopt, owner, "schedule", "blocked",
                                         "Invalid schedule timing quarantined",
                                         nlohmann::json{{"reason", "timing_invalid"}}));
        ++result.isolated;
    }
    return result;
}

Result<ScheduleRunRecord> queue_manual_schedule_run(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                    std::string_view schedule_id, std::int64_t owner,
                                                    std::string_view idempotency_key) {
    const auto schedule = TRY(load_schedule(db, keys, schedule_id, owner));
    if (!schedule) return fail(kScheduleNotFoundText);
    if (!schedule->enabled || schedule->state != "active")
        return fail(schedule->blocked_reason.value_or("Only active schedules can run."));
    const auto key = trim_unicode_whitespace(idempotency_key);
    if (!is_valid_idempotency_key(key)) return fail("Schedule idempotency key is invalid.");
    const auto now = schedule_instant_from_time_point(clock.now());
    // The same key text for the same schedule gives the same material, so a repeated request
    // returns the first run, even one that has finished, in place of queueing another.
    return queue_schedule_run(db, clock, schedule_id, owner, "manual", now, 1,
                              "manual:" + std::string(schedule_id) + ":" + std::string(idempotency_key));
}

Result<ScheduleRunRecord> queue_schedule_run_retry(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                   std::string_view run_id, std::int64_t owner) {
    const auto run = TRY(read_existing_run(db, run_id, owner));
    if (run.status != "failed" && run.status != "cancelled" && run.status != "quarantined")
        return fail("Only failed, cancelled, or quarantined schedule runs may retry.");
    const auto schedule = TRY(load_schedule(db, keys, run.schedule_id, owner));
    if (!schedule) return fail(kScheduleNotFoundText);
    if (!schedule->enabled || schedule->state != "active")
        return fail("Deleted, disabled, or blocked schedules cannot retry.");
    const auto scheduled_for = TRY(parse_schedule_timestamp(run.scheduled_for));
    const auto attempt = run.attempt + 1;
    // Retrying run A of attempt 1 hashes "retry:A:2" and gives a run B; retrying A again finds B.
    // The next attempt must start from B, with "retry:B:3".
    return queue_schedule_run(db, clock, run.schedule_id, owner, "retry", scheduled_for, attempt,
                              "retry:" + run.run_id + ":" + std::to_string(attempt));
}

Result<std::vector<ScheduleRunRecord>> claim_next_queued_schedule_run(WorkspaceDatabase& db, const Clock& clock,
                                                                      std::int64_t owner, std::int64_t limit) {
    const auto ids = db.query_all(
        "SELECT run.run_id FROM scheduler_runs run JOIN scheduler_schedules schedule "
        "ON schedule.schedule_id = run.schedule_id WHERE run.owner_account_id=?1 AND schedule.owner_account_id=?1 "
        "AND run.status='queued' AND run.cancellation_requested=0 AND schedule.enabled=1 AND schedule.state='active' "
        "ORDER BY run.created_at, run.run_id LIMIT ?2",
        [](const db::Statement& row) { return account_columns::text(row, 0); }, owner, limit);
    if (!ids) return fail("Unable to inspect queued schedule runs.");
    std::vector<ScheduleRunRecord> claimed;
    for (const auto& id : *ids) {
        // The status is tested again in the write: a run claimed or cancelled since the select
        // changes no row and is passed over. The result may thus be shorter than the limit, or
        // empty, without an error.
        if (!db.run("UPDATE scheduler_runs SET status='running', started_at=?3, updated_at=?3 WHERE run_id=?1 AND "
                    "owner_account_id=?2 AND status='queued' AND cancellation_requested=0",
                    id, owner, now_rfc3339_utc(clock)))
            return fail("Unable to claim the schedule run.");
        if (db.changes() != 1) continue;
        claimed.push_back(TRY(read_existing_run(db, id, owner)));
    }
    return claimed;
}

Status attach_quarn_run_to_schedule_run(WorkspaceDatabase& db, const Clock& clock, std::string_view run_id,
                                        std::int64_t owner, std::string_view quarn_run_id) {
    // Belongs before complete_schedule_run, which copies quarn_run_id from the row into its
    // receipt and writes null if it is not there.
    if (!db.run("UPDATE scheduler_runs SET quarn_run_id=?3, updated_at=?4 WHERE run_id=?1 AND owner_account_id=?2 AND "
                "status='running'",
                run_id, owner, quarn_run_id, now_rfc3339_utc(clock)))
        return fail("Unable to attach the Quarn run receipt.");
    return {};
}

Result<ScheduleRunRecord> complete_schedule_run(WorkspaceDatabase& db, const Clock& clock, std::string_view run_id,
                                                std::int64_t owner, std::string_view sync_status,
                                                const std::optional<std::string>& sync_receipt_id) {
    const auto run = TRY(read_existing_run(db, run_id, owner));
    const auto now = now_rfc3339_utc(clock);
    // 'cancelling' is let in because the work can finish before the request to stop takes effect;
    // the run then ends as completed, with cancellation_requested still set.
    if (!db.run("UPDATE scheduler_runs SET status='completed', sync_status=?3, sync_receipt_id=?4, error_code=NULL, "
                "error_message=NULL, finished_at=?5, updated_at=?5 WHERE run_id=?1 AND owner_account_id=?2 AND "
                "status IN ('running','cancelling')",
                run_id, owner, sync_status, sync_receipt_id, now))
        return fail("Unable to complete the schedule run.");
    // last_run_at is the time of completion, the same value as finished_at, and not the slot the
    // run was for.
    if (!db.run("UPDATE scheduler_schedules SET last_run_at=?3, updated_at=?3 WHERE schedule_id=?1 AND owner_account_id=?2",
                run.schedule_id, owner, now))
        return fail("Unable to record the schedule completion.");
    TRY(record_scheduler_receipt(db, clock, run.schedule_id, run.run_id, owner, "run", "completed",
                                 "Scheduled Quarn prompt completed",
                                 nlohmann::json{{"quarnRunId", run.quarn_run_id ? nlohmann::json(*run.quarn_run_id) : nlohmann::json()},
                                                {"syncReceiptId", sync_receipt_id ? nlohmann::json(*sync_receipt_id) : nlohmann::json()},
                                                {"syncStatus", sync_status}}));
    return read_existing_run(db, run_id, owner);
}

Result<ScheduleRunRecord> record_schedule_run_failure(WorkspaceDatabase& db, const Clock& clock, std::string_view run_id,
                                                      std::int64_t owner, std::string_view status,
                                                      std::string_view error_code, std::string_view error_message) {
    const auto run = TRY(read_existing_run(db, run_id, owner));
    // The status is stored as given and goes into the receipt too; "failed", "cancelled" and
    // "quarantined" are the ones that a retry accepts. The message stays in the row, and the
    // receipt has only the code.
    if (!db.run("UPDATE scheduler_runs SET status=?3, error_code=?4, error_message=?5, finished_at=?6, updated_at=?6 "
                "WHERE run_id=?1 AND owner_account_id=?2",
                run_id, owner, status, error_code, error_message, now_rfc3339_utc(clock)))
        return fail("Unable to record the schedule run failure.");
    TRY(record_scheduler_receipt(db, clock, run.schedule_id, run.run_id, owner, "run", status,
                                 "Scheduled Quarn prompt did not complete", nlohmann::json{{"errorCode", error_code}}));
    return read_existing_run(db, run_id, owner);
}

Result<ScheduleRunRecord> request_schedule_run_cancellation(WorkspaceDatabase& db, const Clock& clock,
                                                            std::string_view run_id, std::int64_t owner) {
    const auto run = TRY(read_existing_run(db, run_id, owner));
    std::string status;
    // A queued run has not started, so it ends at once. A running one is only marked, and
    // complete_schedule_run or record_schedule_run_failure ends it later. Finished runs come back
    // untouched and without a receipt.
    if (run.status == "queued") status = "cancelled";
    else if (run.status == "running" || run.status == "cancelling") status = "cancelling";
    else return run;
    if (!db.run("UPDATE scheduler_runs SET cancellation_requested=1, status=?3, "
                "finished_at=CASE WHEN ?3='cancelled' THEN ?4 ELSE finished_at END, updated_at=?4 "
                "WHERE run_id=?1 AND owner_account_id=?2",
                run_id, owner, status, now_rfc3339_utc(clock)))
        return fail("Unable to cancel the schedule run.");
    TRY(record_scheduler_receipt(db, clock, run.schedule_id, run.run_id, owner, "run", status,
                                 "Schedule run cancellation requested", nlohmann::json::object()));
    return read_existing_run(db, run_id, owner);
}

Result<std::int64_t> fail_interrupted_schedule_runs(WorkspaceDatabase& db, const Clock& clock, std::int64_t owner) {
    // Takes every running or cancelling run of the owner and cannot tell a live one from one left
    // behind, so it belongs before this process claims any run. Queued runs are kept and can still
    // be claimed; the failed ones can be retried.
    if (!db.run("UPDATE scheduler_runs SET status='failed', error_code='process_restarted', "
                "error_message='The desktop process restarted during this run. Retry explicitly.', finished_at=?2, "
                "updated_at=?2 WHERE owner_account_id=?1 AND status IN ('running','cancelling')",
                owner, now_rfc3339_utc(clock)))
        return fail("Unable to recover interrupted schedule runs.");
    return db.changes();
}

Result<std::optional<ScheduleRunRecord>> read_schedule_run(WorkspaceDatabase& db, std::string_view run_id,
                                                           std::int64_t owner) {
    // Three outcomes: an error when the query or a column fails, empty when there is no such run,
    // or the run. Another owner's run reads as empty.
    auto run = db.query_optional(run_query("WHERE run_id=?1 AND owner_account_id=?2"), read_schedule_run_row, run_id, owner);
    if (!run) return fail("Unable to load the schedule run.");
    return std::move(*run);
}

Result<std::vector<ScheduleRunRecord>> list_schedule_runs(WorkspaceDatabase& db, std::int64_t owner) {
    auto runs = db.query_all(run_query("WHERE owner_account_id=?1 ORDER BY created_at DESC, run_id DESC LIMIT ?2"),
                             read_schedule_run_row, owner, kListedRuns);
    if (!runs) return fail("Unable to list schedule runs.");
    return std::move(*runs);
}

SchedulerCounts read_scheduler_counts(WorkspaceDatabase& db, std::int64_t owner, std::string_view now) {
    SchedulerCounts counts;
    const auto count = [&](std::string_view sql, auto... args) {
        // The owner is bound as ?1 and further values follow from ?2. A failed query counts as 0,
        // so these numbers report no errors.
        return db.query_scalar<std::int64_t>(sql, owner, args...).value_or(0);
    };
    counts.active_schedule_count =
        count("SELECT COUNT(*) FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 AND state='active'");
    // now must be in the form format_schedule_timestamp writes, since it is compared as text. A
    // null next_run_at does not pass the comparison and is not counted.
    counts.due_schedule_count = count("SELECT COUNT(*) FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 "
                                      "AND state='active' AND next_run_at<=?2",
                                      now);
    counts.failed_run_count =
        count("SELECT COUNT(*) FROM scheduler_runs WHERE owner_account_id=?1 AND status IN ('failed','quarantined')");
    // MIN skips nulls and gives null when no active schedule has a time. The earliest time may lie
    // in the past, when a schedule is due and not yet queued.
    const auto next = db.query_one("SELECT MIN(next_run_at) FROM scheduler_schedules WHERE owner_account_id=?1 AND "
                                   "enabled=1 AND state='active'",
                                   [](const db::Statement& row) { return row.column_optional_text(0); }, owner);
    if (next) counts.next_wake_at = *next;
    return counts;
}

}  // namespace orvel
