/*
 * Checks how schedules are saved, changed, deleted and listed, and that their title and prompt
 * reach the disk only inside a sealed payload. The seal is bound to owner, schedule id and
 * revision, and saving, switching or deleting raises the revision, so each of these must seal the
 * payload anew or the row no longer opens. The tests show this by copying ciphertexts between rows
 * and revisions with plain SQL. Refused calls are checked by comparing rows or counts before and
 * after, and the clock stands at 2026-12-15T10:00:00Z until a test moves it.
 */
#include "scheduler/schedule_store.h"

#include <fstream>
#include <iterator>

#include "fixtures/run_program.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "scheduler/schedule_payload.h"
#include "scheduler/schedule_record.h"
#include "scheduler_store_fixture.h"

namespace orvel {
namespace {

using testing::SchedulerStoreTest;

// Reads raw bytes, as the searches below need. A file that cannot be opened gives an empty string,
// so a caller looking for absent text must first see that there was something to read.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SchedulerStoreTest, SchemaBatchIsIdempotent) {
    const auto schema = [&] {
        // The stored SQL is read along with the names, so a batch that made a table anew in
        // another form would show up too.
        return *db.query_all("SELECT type, name, sql FROM sqlite_master WHERE name LIKE 'scheduler_%' ORDER BY name",
                             [](const db::Statement& row) { return row.column_text(0) + " " + row.column_text(1) + " " + row.column_text(2); });
    };
    const auto first = schema();
    ASSERT_TRUE(init_scheduler_schema(db));
    EXPECT_EQ(schema(), first);
    std::vector<std::string> names;
    // Cuts each entry at its second space: table scheduler_runs CREATE and so on leaves table
    // scheduler_runs.
    for (const auto& entry : first) names.push_back(entry.substr(0, entry.find(' ', entry.find(' ') + 1)));
    EXPECT_EQ(names, (std::vector<std::string>{"table scheduler_receipts", "index scheduler_receipts_owner_created",
                                               "table scheduler_runs", "index scheduler_runs_owner_status",
                                               "table scheduler_schedules", "index scheduler_schedules_owner_due"}));
}

TEST_F(SchedulerStoreTest, CreateStoresTheRowWithTitleAndPromptOnlySealed) {
    const auto saved = create();
    EXPECT_TRUE(saved.schedule_id.starts_with("schedule.orvel."));
    EXPECT_EQ(saved.schedule_id.size(), 15u + 32u);
    EXPECT_EQ(saved.state, "active");
    EXPECT_EQ(saved.revision, 1);
    // At 10:00 the day's 09:00 slot has passed, so the first run falls on the next day.
    EXPECT_EQ(saved.next_run_at, "2026-12-16T09:00:00Z");
    EXPECT_EQ(saved.title, "Morning digest");
    EXPECT_EQ(saved.prompt, "Summarise my inbox");
    const auto& id = saved.schedule_id;
    // The returned record carries the readable title and prompt; the row keeps a fixed marker in
    // the title column and NULL for the prompt.
    EXPECT_EQ(text("SELECT title FROM scheduler_schedules WHERE schedule_id=?1", id), "[protected]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_schedules WHERE prompt IS NULL AND missed_run_policy='latest-only' "
                    "AND source='desktop'"),
              1);
    // The receipt is not sealed, so its proof must not hold the title or the prompt.
    EXPECT_EQ(text("SELECT summary || ' ' || status || ' ' || proof_json FROM scheduler_receipts WHERE schedule_id=?1", id),
              R"(Schedule created active {"capability":"quarn.prompt","enabled":true,"revision":1,"source":"desktop"})");

    // Neither the database file nor its log holds the title or the prompt, and
    // neither does what the sqlite3 program reads out of them.
    const auto system = folder.path() / "system";
    // In write-ahead mode fresh rows can sit in the log before they reach the main file, so a
    // search of orvel.db alone could miss them. An empty file would pass both searches, hence the
    // check that there are bytes.
    for (const auto* name : {"orvel.db", "orvel.db-wal"}) {
        const auto bytes = file_bytes(system / name);
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_EQ(bytes.find("Morning digest"), std::string::npos) << name;
        EXPECT_EQ(bytes.find("Summarise my inbox"), std::string::npos) << name;
    }
    const auto dump = system / "dump.sql";
    ASSERT_EQ(testing::run_program({"sqlite3", (system / "orvel.db").string(), ".output " + dump.string(), ".dump"}), 0);
    const auto dumped = file_bytes(dump);
    // Finding the id shows that the dump really holds the row, which gives the two searches after
    // it their meaning.
    EXPECT_NE(dumped.find(id), std::string::npos);
    EXPECT_EQ(dumped.find("Morning digest"), std::string::npos);
    EXPECT_EQ(dumped.find("Summarise my inbox"), std::string::npos);
}

TEST_F(SchedulerStoreTest, SaveDerivesStateFromTheInput) {
    auto paused = input();
    paused.enabled = false;
    paused.rrule = "not a rule";  // only an active save reads the rule
    auto research = input();
    research.capability = "research";
    auto no_prompt = input();
    no_prompt.prompt.reset();
    auto bad_rule = input();
    bad_rule.rrule = "FREQ=WEEKLY";

    const auto p = create(paused);
    EXPECT_EQ(p.state, "paused");
    EXPECT_FALSE(p.next_run_at);
    EXPECT_FALSE(p.blocked_reason);
    const auto r = create(research);
    EXPECT_EQ(r.state, "blocked");
    // enabled stays as the input set it; that the schedule cannot run shows in state and
    // blocked_reason.
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.blocked_reason, "Capability research is not executable in this desktop runtime.");
    const auto n = create(no_prompt);
    EXPECT_EQ(n.state, "blocked");
    EXPECT_EQ(n.blocked_reason, "Quarn prompt schedules require an exact conversation and prompt.");
    EXPECT_FALSE(n.prompt);

    // Both tables go into one number, so a refused save that left a row or a receipt behind would
    // show.
    const auto before = count("SELECT COUNT(*) FROM scheduler_schedules") + count("SELECT COUNT(*) FROM scheduler_receipts");
    const auto refused = save_desktop_schedule(db, keys, clock, std::nullopt, bad_rule);
    EXPECT_EQ(refused.error(), "Schedule frequency must be MINUTELY, HOURLY, or DAILY.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_schedules") + count("SELECT COUNT(*) FROM scheduler_receipts"), before);
}

TEST_F(SchedulerStoreTest, UpdatesRaiseTheRevisionAndReseal) {
    const auto created = create();
    const auto& id = created.schedule_id;
    // Kept for the end of the test, where this seal of revision 1 meets a row at revision 3.
    const auto first_payload = text("SELECT payload_ciphertext FROM scheduler_schedules WHERE schedule_id=?1", id);
    // Set by hand to see that neither update wipes it.
    ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET last_run_at='2026-12-15T09:00:00Z' WHERE schedule_id=?1", id));
    clock.advance(std::chrono::minutes(5));
    auto second = save_desktop_schedule(db, keys, clock, id, input("Evening digest"));
    ASSERT_TRUE(second) << second.error();
    clock.advance(std::chrono::minutes(5));
    // Switching changes no text, yet it raises the revision, so title and prompt have to be sealed
    // again; the title check below shows they came through.
    auto third = set_desktop_schedule_enabled(db, keys, clock, id, 42, false);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(second->revision, 2);
    EXPECT_EQ(third->revision, 3);
    EXPECT_EQ(third->state, "paused");
    EXPECT_EQ(third->title, "Evening digest");
    EXPECT_EQ(third->created_at, "2026-12-15T10:00:00Z");
    EXPECT_EQ(third->updated_at, "2026-12-15T10:10:00Z");
    EXPECT_EQ(third->last_run_at, "2026-12-15T09:00:00Z");
    // The save and the switch each leave one receipt, under the same summary.
    EXPECT_EQ(count("SELECT COUNT(*) FROM scheduler_receipts WHERE summary='Schedule updated'"), 2);

    // The first seal was bound to revision 1; copied back it no longer opens.
    ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET payload_ciphertext=?2 WHERE schedule_id=?1", id, first_payload));
    const auto stale = load_schedule(db, keys, id, 42);
    // A payload that does not open is an error; an empty result is kept for a schedule that is not
    // there for this account.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), kContinuityAuthenticationFailed);
}

TEST_F(SchedulerStoreTest, APayloadOpensOnlyForItsScheduleOwnerAndRevision) {
    const auto a = create();
    const auto b = create(input("Other", "Other prompt"));
    const auto payload_a = text("SELECT payload_ciphertext FROM scheduler_schedules WHERE schedule_id=?1", a.schedule_id);

    // Sealed with a device id, it opens with the device left out.
    const auto opened = open_schedule_payload(db, keys, 42, a.schedule_id, 1, payload_a);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->title, "Morning digest");

    // Each case changes one of the three bound values and keeps the other two, so a value left out
    // of the binding would let its own case open.
    struct Case { std::string label; std::int64_t owner; std::string id; std::int64_t revision; };
    const Case cases[] = {
        {"another schedule", 42, b.schedule_id, 1},
        {"another owner", 43, a.schedule_id, 1},
        {"another revision", 42, a.schedule_id, 2},
    };
    for (const auto& c : cases) {
        const auto moved = open_schedule_payload(db, keys, c.owner, c.id, c.revision, payload_a);
        ASSERT_FALSE(moved) << c.label;
        EXPECT_TRUE(moved.error().starts_with("continuity_crypto.authentication_failed: ")) << c.label << ": " << moved.error();
    }
    // Through the store: the copy onto schedule B fails B's load.
    ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET payload_ciphertext=?2 WHERE schedule_id=?1", b.schedule_id, payload_a));
    // Both rows have owner 42 and revision 1, so the schedule id alone makes the difference.
    EXPECT_TRUE(load_schedule(db, keys, b.schedule_id, 42).error().starts_with("continuity_crypto.authentication_failed: "));
    // An owner of 0 is turned away with a message of its own, not as a failed authentication.
    EXPECT_EQ(open_schedule_payload(db, keys, 0, a.schedule_id, 1, payload_a).error(),
              "account authority requires a positive durable account id");
}

TEST_F(SchedulerStoreTest, AnotherAccountsScheduleStaysQuarantined) {
    auto theirs = input();
    theirs.owner_account_id = 7;
    const auto other = create(theirs);
    // A save would raise the revision and seal the payload anew, so the joined text shows whether
    // the row was touched.
    const auto before = text("SELECT payload_ciphertext || revision || updated_at FROM scheduler_schedules WHERE schedule_id=?1",
                             other.schedule_id);
    const auto saved = save_desktop_schedule(db, keys, clock, other.schedule_id, input());
    EXPECT_EQ(saved.error(), "Schedule identity belongs to a different account and remains quarantined.");
    EXPECT_EQ(text("SELECT payload_ciphertext || revision || updated_at FROM scheduler_schedules WHERE schedule_id=?1",
                   other.schedule_id),
              before);
    // load_schedule treats a foreign schedule as absent, a success holding nothing;
    // load_existing_schedule turns that into the not-found error. Neither tells account 42 that
    // the id exists.
    EXPECT_FALSE(*load_schedule(db, keys, other.schedule_id, 42));
    EXPECT_EQ(load_existing_schedule(db, keys, other.schedule_id, 42).error(), kScheduleNotFoundText);
    EXPECT_TRUE(list_schedules(db, keys, 42)->empty());
}

TEST_F(SchedulerStoreTest, DeleteTombstonesAndCancelsPendingRuns) {
    const auto created = create();
    const auto& id = created.schedule_id;
    // The run id also fills scheduled_for and request_id, so the three rows differ in each of
    // these columns.
    for (auto [run, status] : {std::pair{"run.queued", "queued"}, {"run.running", "running"}, {"run.done", "completed"}})
        ASSERT_TRUE(db.run("INSERT INTO scheduler_runs (run_id, schedule_id, owner_account_id, trigger, scheduled_for, "
                           "attempt, status, request_id, created_at, updated_at) VALUES (?1, ?2, 42, 'manual', ?1, 1, ?3, "
                           "?1, 'x', 'x')",
                           run, id, status));
    clock.advance(std::chrono::minutes(1));
    const auto deleted = tombstone_desktop_schedule(db, keys, clock, id, 42);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->state, "tombstoned");
    EXPECT_FALSE(deleted->enabled);
    EXPECT_FALSE(deleted->next_run_at);
    EXPECT_EQ(deleted->revision, 2);
    // The title is still readable after the delete, so the payload was sealed again for revision
    // 2.
    EXPECT_EQ(deleted->title, "Morning digest");
    const auto runs = *db.query_all(
        "SELECT run_id || ' ' || status || ' ' || cancellation_requested || ' ' || IFNULL(finished_at, 'null') "
        "FROM scheduler_runs ORDER BY run_id",
        [](const db::Statement& row) { return row.column_text(0); });
    // The queued run is cancelled outright, the running one keeps its status and only gets the
    // request, and the completed one is left alone.
    EXPECT_EQ(runs, (std::vector<std::string>{"run.done completed 0 null", "run.queued cancelled 1 null",
                                              "run.running running 1 null"}));
    EXPECT_EQ(text("SELECT proof_json FROM scheduler_receipts WHERE summary='Schedule deleted' AND schedule_id=?1", id),
              R"({"revision":2})");
    EXPECT_TRUE(list_schedules(db, keys, 42)->empty());
    // Deleting hides the schedule from the list, but its row stays and can be loaded by id.
    EXPECT_TRUE(*load_schedule(db, keys, id, 42));
    // A deleted schedule cannot be switched back on.
    EXPECT_EQ(set_desktop_schedule_enabled(db, keys, clock, id, 42, true).error(), kScheduleNotFoundText);
    EXPECT_EQ(text("SELECT state FROM scheduler_schedules WHERE schedule_id=?1", id), "tombstoned");
}

TEST_F(SchedulerStoreTest, PhoneRowsAreReadOnlyHere) {
    const std::string id = "schedule.phone.1";
    // Owner, id and revision 4 must match the row inserted next, or the load at the end could not
    // open it. Sealed without a prompt, it loads without one.
    const auto sealed = seal_schedule_payload(db, keys, 42, id, 4, "device.phone", "Phone schedule", std::nullopt);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(db.run("INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, payload_ciphertext, "
                       "rrule, time_zone, enabled, state, source, origin_device_id, missed_run_policy, revision, "
                       "created_at, updated_at) VALUES (?1, 42, '[protected]', 'continuity.metadata-only', ?2, "
                       "'FREQ=DAILY;BYHOUR=9', 'Etc/UTC', 0, 'blocked', 'ombrel', 'device.phone', 'latest-only', 4, 'c', 'u')",
                       id, *sealed));
    // Called before and after both refusals, to show that neither touched payload, state or
    // revision.
    const auto row = [&] { return text("SELECT payload_ciphertext || state || revision FROM scheduler_schedules WHERE schedule_id=?1", id); };
    const auto before = row();
    // The row belongs to account 42, so it is the phone origin that refuses the change.
    EXPECT_EQ(set_desktop_schedule_enabled(db, keys, clock, id, 42, true).error(),
              "Phone-created schedule metadata must be changed on its source device.");
    EXPECT_EQ(tombstone_desktop_schedule(db, keys, clock, id, 42).error(),
              "Phone-created schedule metadata must be deleted on its source device.");
    EXPECT_EQ(row(), before);
    const auto loaded = load_existing_schedule(db, keys, id, 42);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->title, "Phone schedule");
    EXPECT_FALSE(loaded->prompt);
}

TEST_F(SchedulerStoreTest, ListsEnabledFirstThenByNextRun) {
    auto later = input("later");
    later.rrule = "FREQ=DAILY;BYHOUR=20";
    auto sooner = input("sooner");
    sooner.rrule = "FREQ=DAILY;BYHOUR=11";
    auto blocked = input("blocked");
    blocked.capability = "research";
    auto paused = input("paused");
    paused.enabled = false;
    // Created in an order unlike the expected one, so the result cannot come from the order of
    // insertion.
    create(paused);
    create(later);
    create(sooner);
    create(blocked);
    const auto listed = list_schedules(db, keys, 42);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> titles;
    for (const auto& s : *listed) titles.push_back(s.title);
    // The blocked schedule is enabled and has no next run, and SQLite sorts NULL before other
    // values, so it leads; 11:00 comes before 20:00, and the paused one, not enabled, is last.
    EXPECT_EQ(titles, (std::vector<std::string>{"blocked", "sooner", "later", "paused"}));

    // One payload that does not open fails the whole list with its error.
    ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET payload_ciphertext='orvel-field:v3:broken' WHERE rrule='FREQ=DAILY;BYHOUR=20'"));
    EXPECT_EQ(list_schedules(db, keys, 42).error(), kContinuityAuthenticationFailed);
}

TEST_F(SchedulerStoreTest, ScheduleRecordGolden) {
    auto record = build_schedule_record(create());
    // The id is made anew at each creation, so a fixed one goes in before the comparison. The
    // owner is written as current-account; the account number stays out of the text.
    record.schedule_id = "schedule.orvel.0123456789abcdef0123456789abcdef";
    EXPECT_EQ(ScheduleRecord_write_json(record),
              R"({"scheduleId":"schedule.orvel.0123456789abcdef0123456789abcdef","ownerScope":"current-account",)"
              R"("title":"Morning digest","capability":"quarn.prompt","conversationId":"conversation.orvel.a",)"
              R"("prompt":"Summarise my inbox","rrule":"FREQ=DAILY;BYHOUR=9","timeZone":"Etc/UTC","enabled":true,)"
              R"("state":"active","source":"desktop","nextRunAt":"2026-12-16T09:00:00Z","lastRunAt":null,)"
              R"("missedRunPolicy":"latest-only","revision":1,"blockedReason":null,"createdAt":"2026-12-15T10:00:00Z",)"
              R"("updatedAt":"2026-12-15T10:00:00Z"})");
    // With conversation and prompt empty, their keys must still be written with null, so a reader
    // can count on finding them.
    auto blocked = input();
    blocked.capability = "research";
    blocked.conversation_id.reset();
    blocked.prompt.reset();
    const auto nulls = ScheduleRecord_write_json(build_schedule_record(create(blocked)));
    EXPECT_NE(nulls.find(R"("conversationId":null,"prompt":null,)"), std::string::npos) << nulls;
    EXPECT_NE(nulls.find(R"("nextRunAt":null,"lastRunAt":null,"missedRunPolicy":"latest-only")"), std::string::npos) << nulls;
}

}  // namespace
}  // namespace orvel
