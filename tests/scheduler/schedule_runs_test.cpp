/*
 * Drives schedule runs through their life against a real database: a due pass, a manual request or
 * a retry queues a run, a claim sets it running, and completion, failure, cancellation or a
 * restart moves it on. The tests share the fixture's database, keys and clock, which starts at
 * 2026-12-15T10:00:00Z and moves only when a test sets or advances it. Calls act for account 42
 * unless a test wants a stranger, and a status a test needs at once is written straight into the
 * table. Results are checked in the returned records, the rows and the receipts.
 */
#include "scheduler/schedule_runs.h"

#include <thread>

#include "core/sha256.h"
#include "scheduler/schedule_run_record.h"
#include "scheduler_store_fixture.h"

namespace orvel {
namespace {

using testing::utc;

class ScheduleRunsTest : public testing::SchedulerStoreTest {
protected:
    // An active schedule whose next run the test sets.
    std::string due_schedule(std::string rule = "FREQ=HOURLY", std::string next_run = "2026-01-05T09:00:00Z") {
        auto given = input();
        given.rrule = std::move(rule);
        const auto id = create(given).schedule_id;
        // Creating works out a next run from the clock, so the wanted time is written over it
        // afterwards.
        EXPECT_TRUE(db.run("UPDATE scheduler_schedules SET next_run_at=?2 WHERE schedule_id=?1", id, next_run));
        return id;
    }
    // The name is pasted into the SQL text, so it may be a whole expression as well as a column.
    // NULL reads as null, and since one NULL operand makes a joined text NULL, callers wrap the
    // parts that may be empty.
    std::string column(std::string_view name, std::string_view id) {
        return text("SELECT IFNULL(" + std::string(name) + ", 'null') FROM scheduler_schedules WHERE schedule_id=?1", id);
    }
    std::int64_t receipts(std::string_view summary) {
        return *db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM scheduler_receipts WHERE summary=?1", summary);
    }
    // The same key on the same schedule gives the same run back, so a test needing several runs
    // passes its own keys and moves the clock between them. A refusal is recorded as a test
    // failure and yields an empty record, which lets the test go on.
    ScheduleRunRecord manual(const std::string& id, std::string key = "key-00000001") {
        auto run = queue_manual_schedule_run(db, keys, clock, id, 42, key);
        EXPECT_TRUE(run) << run.error();
        return run ? *run : ScheduleRunRecord{};
    }
    // Writes the status directly, with no receipt and no check of the step taken. A failed ASSERT
    // in here leaves only this helper, not the calling test.
    void set_status(const std::string& run_id, std::string_view status) {
        ASSERT_TRUE(db.run("UPDATE scheduler_runs SET status=?2 WHERE run_id=?1", run_id, status));
    }
};

TEST_F(ScheduleRunsTest, IdsComeFromTheMaterialDigest) {
    const std::string material = "schedule.orvel.0f3c:2026-01-05T09:00:00+00:00";
    // The digest has 64 hex digits: the first 24 name the run, the next 24 the request, and the
    // last 16 go unused. The same material thus gives the same ids every time.
    const auto digest = sha256_hex(material);
    const auto ids = derive_schedule_run_ids(material);
    EXPECT_EQ(ids.run_id, "schedule.run." + digest.substr(0, 24));
    EXPECT_EQ(ids.request_id, "scheduler.request." + digest.substr(24, 24));
}

TEST_F(ScheduleRunsTest, ADueScheduleQueuesOneRunForItsLatestSlot) {
    struct Case { std::string now; std::string trigger; std::string scheduled_for; std::string next; };
    // The trigger tells whether earlier slots were passed over: half an hour late for 09:00 is
    // still scheduled, while 12:10 with slots open since 09:00 is missed.
    const Case cases[] = {
        {"2026-01-05T09:30:00Z", "scheduled", "2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z"},
        // Hours 09:00, 10:00 and 11:00 were missed: only 12:00 runs.
        {"2026-01-05T12:10:00Z", "missed", "2026-01-05T12:00:00Z", "2026-01-05T13:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto id = due_schedule();
        clock.set(utc(c.now));
        const auto due = queue_due_schedule_runs(db, keys, clock, 42);
        ASSERT_TRUE(due) << due.error();
        ASSERT_EQ(due->runs.size(), 1u) << c.now;
        const auto& run = due->runs[0];
        EXPECT_EQ(run.trigger, c.trigger);
        EXPECT_EQ(run.scheduled_for, c.scheduled_for);
        EXPECT_EQ(run.attempt, 1);
        EXPECT_EQ(run.status, "queued");
        // The id is made from the slot written with +00:00, though the row stores it with Z:
        // 2026-01-05T09:00:00Z loses its last letter and gains the offset. Another spelling would
        // change the run ids, and a replayed slot would no longer meet its earlier run.
        EXPECT_EQ(run.run_id, derive_schedule_run_ids(id + ":" + c.scheduled_for.substr(0, 19) + "+00:00").run_id);
        EXPECT_EQ(column("next_run_at", id), c.next);
        EXPECT_EQ(text("SELECT proof_json FROM scheduler_receipts WHERE run_id=?1", run.run_id),
                  R"({"attempt":1,"requestId":")" + run.request_id + R"(","scheduledFor":")" + c.scheduled_for +
                      R"(","trigger":")" + c.trigger + R"("})");
        // Switched off so that it does not come due again in the next round, where 12:10 is past
        // its new 10:00 run and a second run would break the count of one.
        ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET enabled=0 WHERE schedule_id=?1", id));
    }
}

TEST_F(ScheduleRunsTest, ARepeatedPassQueuesNothingAndAReplayedSlotReturnsTheSameRun) {
    const auto id = due_schedule();
    clock.set(utc("2026-01-05T09:30:00Z"));
    const auto first = *queue_due_schedule_runs(db, keys, clock, 42);
    // The first pass moved the next run to 10:00, so at 09:30 nothing is due.
    EXPECT_TRUE(queue_due_schedule_runs(db, keys, clock, 42)->runs.empty());
    // Puts the schedule back on a slot that already has its run. Schedule id and slot make up the
    // same material, so the pass arrives at the same run id, returns that run and adds neither row
    // nor receipt.
    ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET next_run_at='2026-01-05T09:00:00Z' WHERE schedule_id=?1", id));
    const auto replay = *queue_due_schedule_runs(db, keys, clock, 42);
    ASSERT_EQ(replay.runs.size(), 1u);
    EXPECT_EQ(replay.runs[0].run_id, first.runs[0].run_id);
    EXPECT_EQ(receipts("Schedule run queued"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 1);
}

TEST_F(ScheduleRunsTest, APassServesSixteenEarliestSchedules) {
    std::vector<std::string> ids;
    // The schedule made first is the one due last, so choosing by age instead of by next run would
    // put it in the first pass.
    for (int i = 0; i < 17; ++i) ids.push_back(due_schedule("FREQ=HOURLY", i == 0 ? "2026-01-05T09:00:00Z" : "2026-01-05T08:00:00Z"));
    clock.set(utc("2026-01-05T09:30:00Z"));
    const auto first = *queue_due_schedule_runs(db, keys, clock, 42);
    ASSERT_EQ(first.runs.size(), 16u);
    for (const auto& run : first.runs) EXPECT_NE(run.schedule_id, ids[0]);
    // The sixteen served before now wait for 10:00; only the one left over is still due.
    const auto second = *queue_due_schedule_runs(db, keys, clock, 42);
    ASSERT_EQ(second.runs.size(), 1u);
    EXPECT_EQ(second.runs[0].schedule_id, ids[0]);
}

TEST_F(ScheduleRunsTest, AnUnusableScheduleIsBlockedAndTheOthersStillQueue) {
    const auto broken_rule = due_schedule();
    ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET rrule='FREQ=WEEKLY' WHERE schedule_id=?1", broken_rule));
    const auto broken_time = due_schedule();
    ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET next_run_at='2026-01-05T09:00:00' WHERE schedule_id=?1", broken_time));
    // Due ten minutes after the two broken ones, so it stands behind them in the order of next
    // runs and still has to be reached.
    const auto sound = due_schedule("FREQ=HOURLY", "2026-01-05T09:10:00Z");
    clock.set(utc("2026-01-05T09:30:00Z"));
    const auto due = queue_due_schedule_runs(db, keys, clock, 42);
    ASSERT_TRUE(due) << due.error();
    EXPECT_EQ(due->isolated, 2);
    ASSERT_EQ(due->runs.size(), 1u);
    EXPECT_EQ(due->runs[0].schedule_id, sound);
    for (const auto& id : {broken_rule, broken_time}) {
        // Only next_run_at is wrapped, as it alone is expected empty; a missing reason would turn
        // the whole text into null and fail the check.
        EXPECT_EQ(column("state || ' ' || enabled || ' ' || IFNULL(next_run_at, 'null') || ' ' || blocked_reason", id),
                  "blocked 0 null Schedule timing requires repair.");
        EXPECT_EQ(text("SELECT proof_json FROM scheduler_receipts WHERE schedule_id=?1 AND "
                       "summary='Invalid schedule timing quarantined'", id),
                  R"({"reason":"timing_invalid"})");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs"), 1);
}

TEST_F(ScheduleRunsTest, ABusyDatabaseNeverBlocksASchedule) {
    const auto id = due_schedule();
    clock.set(utc("2026-01-05T09:30:00Z"));
    ASSERT_TRUE(db.set_busy_timeout(100));
    auto other = *open_workspace_db(folder.path());
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can write until
    // the COMMIT. The 100 ms timeout above keeps the wait for it short.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    const auto held = queue_due_schedule_runs(db, keys, clock, 42);
    ASSERT_FALSE(held);
    ASSERT_TRUE(other.execute("COMMIT"));
    // A lock says nothing about the schedule's timing, so the failed pass must leave it active
    // with its old next run; blocking it here would demand a repair for a passing condition.
    EXPECT_EQ(column("state || ' ' || enabled || ' ' || next_run_at", id), "active 1 2026-01-05T09:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_runs") + receipts("Invalid schedule timing quarantined"), 0);
    // The next pass queues it.
    const auto next = queue_due_schedule_runs(db, keys, clock, 42);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->runs.size(), 1u);
    EXPECT_EQ(next->isolated, 0);
}

TEST_F(ScheduleRunsTest, ManualRunsNeedAnActiveScheduleAndAValidKey) {
    const auto id = due_schedule();
    const auto first = manual(id);
    EXPECT_EQ(first.trigger, "manual");
    // A manual run takes the clock's time as its slot, not the schedule's next run of
    // 2026-01-05T09:00:00Z.
    EXPECT_EQ(first.scheduled_for, "2026-12-15T10:00:00Z");
    EXPECT_EQ(manual(id).run_id, first.run_id);
    EXPECT_EQ(first.run_id, derive_schedule_run_ids("manual:" + id + ":key-00000001").run_id);
    // Refused in turn: 7 characters, a blank inside, 129 characters, and a letter outside ASCII.
    for (const std::string& key : std::vector<std::string>{"short-7", "has space1", std::string(129, 'k'), "caf\xc3\xa9-key-1"})
        EXPECT_EQ(queue_manual_schedule_run(db, keys, clock, id, 42, key).error(), "Schedule idempotency key is invalid.") << key;
    // A new key needs a new second, as the slot of 10:00:00 is taken. The 128 characters below are
    // counted after the blanks around them are cut.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(queue_manual_schedule_run(db, keys, clock, id, 42, "  " + std::string(128, 'k') + " "));

    // Two keys in one second meet the same slot: the second stores nothing and gets no receipt.
    const auto receipts_before = receipts("Schedule run queued");
    EXPECT_EQ(queue_manual_schedule_run(db, keys, clock, id, 42, "key-00000002").error(), kScheduleRunNotFoundText);
    EXPECT_EQ(receipts("Schedule run queued"), receipts_before);

    ASSERT_TRUE(set_desktop_schedule_enabled(db, keys, clock, id, 42, false));
    // The slot of 10:00:01 is taken as well, so this message shows that the schedule's state is
    // looked at first.
    EXPECT_EQ(queue_manual_schedule_run(db, keys, clock, id, 42, "key-00000003").error(), "Only active schedules can run.");
    auto blocked = input();
    blocked.capability = "research";
    const auto blocked_id = create(blocked).schedule_id;
    EXPECT_EQ(queue_manual_schedule_run(db, keys, clock, blocked_id, 42, "key-00000003").error(),
              "Capability research is not executable in this desktop runtime.");
    EXPECT_EQ(queue_manual_schedule_run(db, keys, clock, "schedule.orvel.none", 42, "key-00000003").error(),
              kScheduleNotFoundText);
}

TEST_F(ScheduleRunsTest, RetriesCountAttemptsFromTheFailedRun) {
    const auto id = due_schedule();
    const auto run = manual(id);
    // The run is still queued, and a run that may yet go ahead cannot be retried.
    EXPECT_EQ(queue_schedule_run_retry(db, keys, clock, run.run_id, 42).error(),
              "Only failed, cancelled, or quarantined schedule runs may retry.");
    set_status(run.run_id, "failed");
    const auto retry = *queue_schedule_run_retry(db, keys, clock, run.run_id, 42);
    EXPECT_EQ(retry.trigger, "retry");
    EXPECT_EQ(retry.attempt, 2);
    EXPECT_EQ(retry.scheduled_for, run.scheduled_for);
    // Asking again for the same failed run returns the retry already made, not an attempt 3.
    EXPECT_EQ(queue_schedule_run_retry(db, keys, clock, run.run_id, 42)->run_id, retry.run_id);
    set_status(retry.run_id, "quarantined");
    // The count goes on from the run being retried: attempt 2 gives 3.
    EXPECT_EQ(queue_schedule_run_retry(db, keys, clock, retry.run_id, 42)->attempt, 3);
    // The first run is still failed and could be retried, so the refusal below comes from the
    // paused schedule.
    ASSERT_TRUE(set_desktop_schedule_enabled(db, keys, clock, id, 42, false));
    EXPECT_EQ(queue_schedule_run_retry(db, keys, clock, run.run_id, 42).error(),
              "Deleted, disabled, or blocked schedules cannot retry.");
    EXPECT_EQ(queue_schedule_run_retry(db, keys, clock, "schedule.run.none", 42).error(), kScheduleRunNotFoundText);
}

TEST_F(ScheduleRunsTest, CancellationFollowsTheRunStatus) {
    const auto id = due_schedule();
    const auto queued = manual(id, "key-queued-1");
    clock.advance(std::chrono::seconds(1));
    const auto running = manual(id, "key-running-1");
    clock.advance(std::chrono::seconds(1));
    const auto done = manual(id, "key-done-0001");
    set_status(running.run_id, "running");
    set_status(done.run_id, "completed");

    // Nothing has begun, so a queued run ends at once, stamped with the clock's 10:00:02.
    const auto cancelled = *request_schedule_run_cancellation(db, clock, queued.run_id, 42);
    EXPECT_EQ(cancelled.status, "cancelled");
    EXPECT_TRUE(cancelled.cancellation_requested);
    EXPECT_EQ(cancelled.finished_at, "2026-12-15T10:00:02Z");
    // Work under way can only be asked to stop, so the run has no finish time yet.
    const auto cancelling = *request_schedule_run_cancellation(db, clock, running.run_id, 42);
    EXPECT_EQ(cancelling.status, "cancelling");
    EXPECT_FALSE(cancelling.finished_at);
    const auto receipts_before = receipts("Schedule run cancellation requested");
    // A finished run comes back unchanged, without an error and without a receipt.
    EXPECT_EQ(request_schedule_run_cancellation(db, clock, done.run_id, 42)->status, "completed");
    EXPECT_EQ(receipts("Schedule run cancellation requested"), receipts_before);
    // A cancelling run that finishes is still completed.
    const auto completed = *complete_schedule_run(db, clock, running.run_id, 42, "not_applicable", std::nullopt);
    EXPECT_EQ(completed.status, "completed");
    // This is the time of completion; the run's own slot was 10:00:01.
    EXPECT_EQ(column("last_run_at", id), "2026-12-15T10:00:02Z");
    EXPECT_EQ(text("SELECT proof_json FROM scheduler_receipts WHERE run_id=?1 AND summary='Scheduled Quarn prompt completed'",
                   running.run_id),
              R"({"quarnRunId":null,"syncReceiptId":null,"syncStatus":"not_applicable"})");
}

TEST_F(ScheduleRunsTest, ClaimTakesTheOldestRunsOfActiveSchedulesOnly) {
    const auto id = due_schedule();
    std::vector<std::string> runs;
    for (int i = 0; i < 5; ++i) {
        runs.push_back(manual(id, "key-claim-" + std::to_string(i)).run_id);
        clock.advance(std::chrono::seconds(1));
    }
    // Oldest first up to the limit of 3, which leaves the last two of the five queued for the
    // checks below.
    const auto claimed = *claim_next_queued_schedule_run(db, clock, 42, 3);
    ASSERT_EQ(claimed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(claimed[i].run_id, runs[i]);
        EXPECT_EQ(claimed[i].status, "running");
        EXPECT_TRUE(claimed[i].started_at);
    }
    ASSERT_TRUE(attach_quarn_run_to_schedule_run(db, clock, runs[0], 42, "quarn.run.1"));
    ASSERT_TRUE(attach_quarn_run_to_schedule_run(db, clock, runs[4], 42, "quarn.run.2"));  // still queued: left alone
    // The outer result tells whether the read worked, the inner optional whether the run was
    // found.
    EXPECT_EQ(read_schedule_run(db, runs[0], 42)->value().quarn_run_id, "quarn.run.1");
    EXPECT_FALSE(read_schedule_run(db, runs[4], 42)->value().quarn_run_id);

    // Runs of a paused schedule wait.
    ASSERT_TRUE(set_desktop_schedule_enabled(db, keys, clock, id, 42, false));
    // Two runs are still queued, so the empty claim is owed to the pause alone.
    EXPECT_TRUE(claim_next_queued_schedule_run(db, clock, 42, 3)->empty());
    EXPECT_EQ(read_schedule_run(db, runs[3], 42)->value().status, "queued");
}

TEST_F(ScheduleRunsTest, RestartFailsOnlyRunsLeftRunning) {
    const auto id = due_schedule();
    const auto queued = manual(id, "key-restart-q");
    clock.advance(std::chrono::seconds(1));
    const auto running = manual(id, "key-restart-r");
    clock.advance(std::chrono::seconds(1));
    const auto cancelling = manual(id, "key-restart-c");
    set_status(running.run_id, "running");
    set_status(cancelling.run_id, "cancelling");
    // Running and cancelling both count as interrupted, since no process is left to finish them;
    // the queued run had not begun and keeps its place.
    EXPECT_EQ(*fail_interrupted_schedule_runs(db, clock, 42), 2);
    for (const auto& run : {running, cancelling}) {
        const auto after = read_schedule_run(db, run.run_id, 42)->value();
        EXPECT_EQ(after.status, "failed");
        EXPECT_EQ(after.error_code, "process_restarted");
        EXPECT_EQ(after.error_message, "The desktop process restarted during this run. Retry explicitly.");
    }
    EXPECT_EQ(read_schedule_run(db, queued.run_id, 42)->value().status, "queued");
    EXPECT_EQ(*fail_interrupted_schedule_runs(db, clock, 42), 0);
}

TEST_F(ScheduleRunsTest, FailureRecordsAnyStatusWithItsReceipt) {
    const auto run = manual(due_schedule());
    // The run was never claimed: a failure can be recorded from queued too, and the caller picks
    // the status it ends in.
    const auto failed = *record_schedule_run_failure(db, clock, run.run_id, 42, "quarantined", "account_changed", "changed");
    EXPECT_EQ(failed.status, "quarantined");
    EXPECT_EQ(failed.error_code, "account_changed");
    EXPECT_EQ(text("SELECT status || ' ' || proof_json FROM scheduler_receipts WHERE run_id=?1 AND "
                   "summary='Scheduled Quarn prompt did not complete'", run.run_id),
              R"(quarantined {"errorCode":"account_changed"})");
    EXPECT_EQ(record_schedule_run_failure(db, clock, run.run_id, 42, "lost", "x", "y").error(),
              "Unable to record the schedule run failure.");
    // The run exists, but account 43 gets the answer for a missing one.
    EXPECT_EQ(record_schedule_run_failure(db, clock, run.run_id, 43, "failed", "x", "y").error(), kScheduleRunNotFoundText);
}

TEST_F(ScheduleRunsTest, CountsAndListing) {
    const auto empty = read_scheduler_counts(db, 42, "2026-12-15T10:00:00Z");
    EXPECT_EQ(empty.active_schedule_count + empty.due_schedule_count + empty.failed_run_count, 0);
    EXPECT_FALSE(empty.next_wake_at);

    // Against 10:00 this one is due, while the next, at 11:00, is only active.
    const auto id = due_schedule("FREQ=HOURLY", "2026-12-15T09:00:00Z");
    due_schedule("FREQ=HOURLY", "2026-12-15T11:00:00Z");
    for (int i = 0; i < 85; ++i) {
        const auto run = manual(id, "key-list-" + std::to_string(i));
        // One quarantined and two failed runs make the failed count of 3.
        if (i < 3) set_status(run.run_id, i == 0 ? "quarantined" : "failed");
        clock.advance(std::chrono::seconds(1));
    }
    const auto counts = read_scheduler_counts(db, 42, "2026-12-15T10:00:00Z");
    EXPECT_EQ(counts.active_schedule_count, 2);
    EXPECT_EQ(counts.due_schedule_count, 1);
    EXPECT_EQ(counts.failed_run_count, 3);
    // The earliest next run counts even when it already lies in the past.
    EXPECT_EQ(counts.next_wake_at, "2026-12-15T09:00:00Z");
    const auto listed = *list_schedule_runs(db, 42);
    ASSERT_EQ(listed.size(), 80u);
    // Times in this fixed UTC form sort as plain text in the order of time, so the list starts
    // with the newer runs.
    EXPECT_GT(listed.front().created_at, listed.back().created_at);
}

TEST_F(ScheduleRunsTest, ScheduleRunRecordGolden) {
    auto run = manual(due_schedule());
    // The ids depend on the schedule id made at creation, so fixed ones take their place before
    // the text is compared byte for byte. Empty fields are expected as null, not left out.
    run.run_id = "schedule.run.0123456789abcdef01234567";
    run.schedule_id = "schedule.orvel.0123456789abcdef0123456789abcdef";
    run.request_id = "scheduler.request.89abcdef0123456789abcdef";
    EXPECT_EQ(ScheduleRunRecord_write_json(run),
              R"({"runId":"schedule.run.0123456789abcdef01234567",)"
              R"("scheduleId":"schedule.orvel.0123456789abcdef0123456789abcdef","trigger":"manual",)"
              R"("scheduledFor":"2026-12-15T10:00:00Z","attempt":1,"status":"queued",)"
              R"("requestId":"scheduler.request.89abcdef0123456789abcdef","quarnRunId":null,)"
              R"("cancellationRequested":false,"errorCode":null,"errorMessage":null,"syncStatus":"not_attempted",)"
              R"("syncReceiptId":null,"startedAt":null,"finishedAt":null,"createdAt":"2026-12-15T10:00:00Z",)"
              R"("updatedAt":"2026-12-15T10:00:00Z"})");
}

}  // namespace
}  // namespace orvel
