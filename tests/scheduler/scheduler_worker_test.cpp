/*
 * Drives the scheduler from due schedule to recorded outcome on a real workspace database with
 * scripted model replies. A test seeds rows through its own connection, calls a pass directly or
 * starts the worker thread, then reads back run rows, worker status, snapshots, receipts and the
 * continuity ledger. The fixtures build on each other: the worker fixture owns clock, keys, state
 * and environment, the command fixtures put that same state behind the dispatcher, and the inbound
 * fixture feeds in events from other devices. Most steps depend on order, since hooks change the
 * database or the account while a pass is under way.
 */
#include "scheduler/scheduler_worker_pass.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/fake_command_shell.h"
#include "core/sha256.h"
#include "quarn/store/quarn_turns.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "quarn/quarn_command_turn_fixture.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "scheduler/schedule_runs.h"
#include "scheduler/schedule_payload.h"
#include "scheduler/schedule_store.h"
#include "scheduler/scheduler_schema.h"
#include "scheduler/scheduler_schedule_commands.h"
#include "scheduler/schedule_continuity_publish.h"
#include "scheduler/schedule_continuity_inbound.h"
#include "ombrel/projection/inbound_schedule_projection.h"
#include "ombrel/messages/message_outbox.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "ombrel/identity/installation_identity.h"
#include "scheduler/scheduler_snapshot.h"
#include "scheduler/scheduler_status_label.h"
#include "scheduler/scheduler_run_commands.h"
#include "scheduler/scheduler_worker.h"
#include "fixtures/wait_until.h"

namespace orvel {
namespace {

// The initializers of keys and state read the workspace of the base fixture, which is constructed
// first. The state and the environment are separate objects: pass() hands both to the worker code,
// while snapshots and commands are given the state alone.
class SchedulerWorkerTest : public testing::QuarnTurnFixture {
protected:
    void SetUp() override {
        auto db = workspace.connection();
        ASSERT_TRUE(init_scheduler_schema(db));
        // The ledger, outbox and identity tables the phone's events go through;
        // their migrations reach the process's keyring.
        previous_credentials = platform::set_credential_store_for_testing(workspace.credentials());
        const auto ombrel = run_ombrel_schema_migrations(db);
        ASSERT_TRUE(ombrel) << ombrel.error();
        auto store = workspace.open();
        // A schedule names an exact conversation, so one has to exist before a claimed run can
        // reach its turn.
        conversation_id = insert_quarn_conversation(store, std::string("Digest"))->conversation_id;
        environment.clock = &clock;
        environment.credentials = workspace.credentials();
        // The pass asks for the runtime after it has claimed a run and before it executes it. That
        // makes this the place where before_turn can change the database or the account in
        // between, and where an empty answer stands for a runtime that is not there.
        environment.quarn_runtime = [this]() -> std::optional<quarn::QuarnRuntimeContext> {
            if (before_turn) before_turn();
            if (!runtime_registered) return std::nullopt;
            return context;
        };
        environment.authorize_memory = [](std::string_view) -> Status { return {}; };
        // Stores a copy. A later change to the fixture's environment reaches pass() but not the
        // snapshots, which read the state's copy; the runtime hook captures this, so both copies
        // still see before_turn and runtime_registered.
        state.environment = environment;
    }

    // An active hourly schedule whose run fell due half an hour ago.
    std::string due_schedule(std::string prompt = "Summarise my inbox", std::optional<std::string> conversation = {}) {
        auto db = workspace.connection();
        const DesktopScheduleInput input{42, "device.desk", "Digest", "quarn.prompt",
                                         conversation.value_or(conversation_id), std::move(prompt), "FREQ=HOURLY",
                                         "Etc/UTC", true};
        auto saved = save_desktop_schedule(db, keys, clock, std::nullopt, input);
        EXPECT_TRUE(saved) << saved.error();
        // Overwrites whatever next run the save stored.
        make_due(saved->schedule_id);
        return saved->schedule_id;
    }
    // Puts the next run 30 minutes behind the fixed clock, cut to whole seconds: a clock at
    // 10:00:30.7 gives 09:30:30. With an hourly rule just one slot has passed by then, so a single
    // pass is enough to catch up.
    void make_due(const std::string& id) {
        auto db = workspace.connection();
        const auto past = format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(clock.now() - std::chrono::minutes(30)));
        EXPECT_TRUE(db.run("UPDATE scheduler_schedules SET next_run_at=?2 WHERE schedule_id=?1", id, past));
    }

    void pass() { run_scheduler_pass(state, environment); }
    SchedulerWorkerStatus status() { return read_scheduler_worker_status(state); }

    // Opens a fresh connection per call, so it shows committed rows only, and may be called while
    // a pass is inside a model request. A failed listing is reported and counts as no runs.
    std::vector<ScheduleRunRecord> runs() {
        auto db = workspace.connection();
        auto listed = list_schedule_runs(db, 42);
        EXPECT_TRUE(listed) << listed.error();
        return listed.value_or(std::vector<ScheduleRunRecord>{});
    }
    // With no run at all it answers an empty record, so the callers' comparisons fail with a
    // message instead of reading the front of an empty list.
    ScheduleRunRecord only_run() {
        const auto all = runs();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? ScheduleRunRecord{} : all.front();
    }
    // Error code and message are optional on the record, and an empty optional never equals a
    // string, so a run that ended without a code fails here too.
    void expect_outcome(const std::string& status, const std::string& code, const std::string& message) {
        const auto run = only_run();
        EXPECT_EQ(run.status, status);
        EXPECT_EQ(run.error_code, code);
        EXPECT_EQ(run.error_message, message);
    }
    std::string column(const std::string& sql) { auto db = workspace.connection(); return testing::text(db, sql); }

    // The credential store was swapped for the whole process, so it is put back for the tests that
    // follow, after the base fixture has finished its own teardown.
    void TearDown() override {
        testing::QuarnTurnFixture::TearDown();
        platform::set_credential_store_for_testing(previous_credentials);
    }

    std::shared_ptr<platform::CredentialStore> previous_credentials;
    // Starts at the real time and then stands still until a test advances it, so rows written
    // without an advance in between can carry equal times.
    FixedClock clock{std::chrono::system_clock::now()};
    ContinuityDataKeyStore keys{workspace.credentials(), true};
    SchedulerWorkerState state{workspace.root()};
    SchedulerWorkerEnvironment environment;
    std::string conversation_id;
    bool runtime_registered = true;
    std::function<void()> before_turn;
};

TEST_F(SchedulerWorkerTest, ADueScheduleRunsARealQuarnTurn) {
    script(text_reply("Three new messages."));
    const auto id = due_schedule();
    pass();
    const auto run = only_run();
    EXPECT_EQ(run.status, "completed");
    EXPECT_EQ(run.trigger, "scheduled");
    // The conversation has no continuity record, so there is nobody to send the answer to and no
    // sync receipt is made. The phone conversation test further down shows the queued counterpart.
    EXPECT_EQ(run.sync_status, "not_applicable");
    EXPECT_FALSE(run.sync_receipt_id);
    EXPECT_FALSE(run.error_code);
    ASSERT_TRUE(run.quarn_run_id);
    EXPECT_EQ(stored_run(*run.quarn_run_id).status, "completed");
    EXPECT_EQ(status().status, "ready");
    EXPECT_EQ(status().detail, "Scheduler worker is active for the current account.");
    EXPECT_NE(column("SELECT IFNULL(last_run_at, '') FROM scheduler_schedules"), "");
    // The receipt's proof names the Quarn run, which ties the schedule's history to the turn that
    // produced the answer. The text is compared whole, with its null written out.
    EXPECT_EQ(column("SELECT proof_json FROM scheduler_receipts WHERE summary='Scheduled Quarn prompt completed'"),
              R"({"quarnRunId":")" + *run.quarn_run_id + R"(","syncReceiptId":null,"syncStatus":"not_applicable"})");
    // The prompt went to the model as the user's turn, in the schedule's conversation.
    const auto bodies = provider_.accepted_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].dump().find("Summarise my inbox"), std::string::npos);
    // Two messages: the prompt as the user's turn and the scripted answer.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_messages WHERE conversation_id='" + conversation_id + "'"), 2);
    // Nothing more is due: the next pass runs nothing.
    pass();
    EXPECT_EQ(runs().size(), 1u);
    (void)id;
}

// No run row is written and the schedule keeps its active state, so being signed out does not use
// up the due slot.
TEST_F(SchedulerWorkerTest, SignedOutLeavesEverythingQueued) {
    const auto id = due_schedule();
    sign_out();
    pass();
    EXPECT_EQ(status().status, "quarantined");
    EXPECT_EQ(status().detail, "Schedules are idle until an authorized Vaskerune account is active.");
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(column("SELECT state FROM scheduler_schedules"), "active");
    (void)id;
}

TEST_F(SchedulerWorkerTest, ABusyDatabaseLeavesTheScheduleActiveForTheNextPass) {
    pass();  // the first pass sweeps the account
    const auto id = due_schedule();
    auto other = workspace.connection();
    // Takes SQLite's write lock on a second connection. The pass can then no longer write its
    // claim, which has to be treated as a passing condition.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    pass();
    ASSERT_TRUE(other.execute("COMMIT"));
    EXPECT_EQ(status().status, "error");
    // Reads state, enabled flag and blocked reason in one string. A lock held by someone else says
    // nothing about the schedule, so it must not be blocked or disabled; the untouched row is what
    // lets the next pass run it.
    EXPECT_EQ(column("SELECT state || ' ' || enabled || ' ' || IFNULL(blocked_reason, 'none') FROM scheduler_schedules"),
              "active 1 none");
    EXPECT_TRUE(runs().empty());
    pass();
    EXPECT_EQ(only_run().status, "completed");
    EXPECT_EQ(status().status, "ready");
    (void)id;
}

// Runs one pass per case and compares the finished run. Every case here fails after the claim, so
// each leaves a run row with a code and a message, unlike a refusal before the claim, which leaves
// none.
TEST_F(SchedulerWorkerTest, EachClaimedRunEndsWithItsOutcome) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string prompt;
        std::optional<std::string> conversation;
        std::string status, code, message;
    };
    // Works in two stages. The returned function is called before the pass and only installs
    // before_turn; the SQL itself executes inside the pass, once the run is claimed. The text is
    // captured by value at both levels because the parameter is gone by then.
    const auto set = [this](std::string sql) {
        return [this, sql] {
            before_turn = [this, sql] {
                auto db = workspace.connection();
                EXPECT_TRUE(db.execute(sql));
            };
        };
    };
    const Case cases[] = {
        {"no runtime", [this] { runtime_registered = false; }, "P", {},
         "failed", "quarn_runtime_unavailable", "The native Quarn runtime is unavailable."},
        {"disabled after the claim", set("UPDATE scheduler_schedules SET enabled=0"), "P", {}, "failed",
         "authority_or_schedule_changed", "The schedule was disabled or deleted before execution."},
        {"cancelled before execution", set("UPDATE scheduler_runs SET cancellation_requested=1"), "P", {}, "failed",
         "authority_or_schedule_changed", "The schedule run is no longer executable."},
        {"conversation gone", {}, "P", "quarn.conversation.gone", "failed", "authority_or_schedule_changed",
         "The exact Quarn conversation no longer exists."},
        {"blank prompt", {}, " \t ", {}, "failed", "authority_or_schedule_changed", "Schedule prompt is unavailable."},
        {"memory refused", [this] {
             before_turn = [this] {
                 // Memory was granted when the pass began and is refused only from here on. A
                 // check made once at the start would miss it, so this case needs a second one
                 // before the turn.
                 environment.authorize_memory = [](std::string_view) -> Status { return fail("memory authorization denied: x"); };
             };
         }, "P", {}, "failed", "authority_or_schedule_changed", "memory authorization denied: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = workspace.connection();
        // Clears the rows of the previous case, since only_run() expects a single run. The hooks
        // reset below matter for the same reason: a runtime switched off by the first case would
        // fail the others with its code.
        ASSERT_TRUE(db.execute("DELETE FROM scheduler_runs; DELETE FROM scheduler_receipts; DELETE FROM scheduler_schedules"));
        runtime_registered = true;
        before_turn = {};
        environment.authorize_memory = [](std::string_view) -> Status { return {}; };
        const auto id = due_schedule(c.prompt, c.conversation);
        if (c.arrange) c.arrange();
        (void)id;
        pass();
        expect_outcome(c.status, c.code, c.message);
        // Not one of these cases may send anything to the model. The list would also carry over
        // between cases, so it has to be empty throughout.
        EXPECT_TRUE(provider_.accepted_bodies().empty());
    }
}

TEST_F(SchedulerWorkerTest, AnAccountChangeDuringTheTurnQuarantinesTheRun) {
    // The reply chooser runs while the model request is in flight, so the authority moves on
    // between the start of the turn and its answer. The answer still arrives, and the run must end
    // quarantined instead of completed.
    provider_.set_reply_chooser([this](const nlohmann::json&) -> std::optional<testing::ScriptedModelReply> {
        advance_authority();
        return text_reply("too late");
    });
    due_schedule();
    pass();
    expect_outcome("quarantined", "account_changed",
                   "Account authority changed during execution; no result was synchronized.");
    EXPECT_EQ(status().status, "quarantined");
    EXPECT_EQ(status().detail, "Account authority changed; other-account schedules remain quarantined.");
}

// A Quarn run the pass accepted but could not hand to its turn ends with its receipt
// at once, instead of staying queued until the next start's recovery.
TEST_F(SchedulerWorkerTest, AnAcceptedRunThatCannotBeLinkedEndsFailedNotQueued) {
    {
        auto db = workspace.connection();
        // Fires only when a Quarn run id is being set, so the claim and the later failure update
        // of the same row still go through. The trigger's own text must not surface; the run
        // records the scheduler's message.
        ASSERT_TRUE(db.execute("CREATE TRIGGER refuse_link BEFORE UPDATE OF quarn_run_id ON scheduler_runs "
                               "WHEN NEW.quarn_run_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    }
    due_schedule();
    pass();
    expect_outcome("failed", "authority_or_schedule_changed", "Unable to attach the Quarn run receipt.");
    // The Quarn run was accepted before the link was refused, so it has a row of its own that has
    // to be closed along with the schedule run.
    EXPECT_EQ(column("SELECT status || '/' || IFNULL(error_code, '') FROM quarn_runs"), "failed/background_worker_failed");
    EXPECT_TRUE(provider_.accepted_bodies().empty());
}

// A snapshot taken while a run executes shows the pass acting for the account,
// not what the last idle pass found before the sign-in.
TEST_F(SchedulerWorkerTest, TheStatusIsReadyWhileTheClaimedRunsExecute) {
    // Plants the status an idle, signed-out pass would have left behind, so the test fails if a
    // pass sets ready only at its end.
    set_scheduler_worker_status(state, "quarantined", "Schedules are idle until an authorized Vaskerune account is active.");
    std::optional<SchedulerWorkerStatus> during;
    provider_.set_reply_chooser([&](const nlohmann::json&) -> std::optional<testing::ScriptedModelReply> {
        // Read from within the model call, which is the middle of the pass.
        during = status();
        return text_reply("Three new messages.");
    });
    due_schedule();
    pass();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, "ready");
    EXPECT_EQ(only_run().status, "completed");
}

TEST_F(SchedulerWorkerTest, ACancellationDuringTheTurnEndsCancelled) {
    // Both records are asked to stop, the schedule run and the Quarn run it is linked to. The link
    // is already in place because it is written before the model is called. The model answers all
    // the same, and that answer must not turn the run into a completed one.
    provider_.set_reply_chooser([this](const nlohmann::json&) -> std::optional<testing::ScriptedModelReply> {
        auto db = workspace.connection();
        const auto run = only_run();
        EXPECT_TRUE(request_schedule_run_cancellation(db, clock, run.run_id, 42));
        auto store = workspace.open();
        EXPECT_TRUE(request_quarn_run_cancellation(store, *run.quarn_run_id));
        return text_reply("answer nobody wants");
    });
    due_schedule();
    pass();
    expect_outcome("cancelled", "cancelled", "The schedule run was cancelled before result delivery.");
    // A cancelled turn must not be counted as a failure on the way to its final status.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM scheduler_runs WHERE status='failed'"), 0);
}

TEST_F(SchedulerWorkerTest, RestartRecoveryOncePerAccountAndThreeClaimsAPass) {
    const auto id = due_schedule();
    auto db = workspace.connection();
    // Removes the due slot, so the manual runs queued below are the only new work for the pass.
    ASSERT_TRUE(db.execute("UPDATE scheduler_schedules SET next_run_at=NULL"));
    // Writes a running row that no worker owns, as an interrupted process would leave it. The run
    // id doubles as the scheduled time and the request id, which keeps both distinct between the
    // two rows.
    const auto insert_running = [&](const std::string& run_id) {
        ASSERT_TRUE(db.run("INSERT INTO scheduler_runs (run_id, schedule_id, owner_account_id, trigger, scheduled_for, "
                           "attempt, status, request_id, created_at, updated_at) VALUES (?1, ?2, 42, 'manual', ?1, 1, "
                           "'running', ?1, 'a', 'a')",
                           run_id, id));
    };
    insert_running("schedule.run.left-running");
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue_manual_schedule_run(db, keys, clock, id, 42, "manual-key-" + std::to_string(i)));
        // Gives each queued run its own creation time.
        clock.advance(std::chrono::seconds(1));
    }
    pass();
    EXPECT_EQ(column("SELECT status || ' ' || error_code FROM scheduler_runs WHERE run_id='schedule.run.left-running'"),
              "failed process_restarted");
    // Four runs were queued and a pass claims at most three, so one is left for the pass below,
    // which brings the count to four.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM scheduler_runs WHERE status='completed'"), 3);
    // Recovery ran for this account already: a run found running later is left alone.
    insert_running("schedule.run.second");
    pass();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM scheduler_runs WHERE status='completed'"), 4);
    EXPECT_EQ(column("SELECT status FROM scheduler_runs WHERE run_id='schedule.run.second'"), "running");
}

class SchedulerSnapshotTest : public SchedulerWorkerTest {
protected:
    // Goes through the JSON writer and back, so the assertions see the member names and nulls that
    // a caller of the command receives.
    nlohmann::json snapshot() {
        auto built = build_scheduler_snapshot(state);
        EXPECT_TRUE(built) << built.error();
        return nlohmann::json::parse(SchedulerSnapshot_write_json(*built));
    }
};

TEST_F(SchedulerSnapshotTest, SignedOutShowsNothingButTheCapabilities) {
    // The schedule exists and is due, yet every count below must be zero and both lists empty,
    // because its owner is not signed in.
    due_schedule();
    sign_out();
    auto built = build_scheduler_snapshot(state);
    ASSERT_TRUE(built) << built.error();
    auto text = SchedulerSnapshot_write_json(*built);
    const auto stamp = text.find(R"("updatedAt":")");
    ASSERT_NE(stamp, std::string::npos);
    // The search string is 13 characters long, so this is the rest after it: the time, whose value
    // changes, is checked by length and cut off, and everything before it is compared literally.
    EXPECT_EQ(text.substr(stamp + 13).size(), 22u);  // 20 characters of time, the quote and the brace
    text = text.substr(0, stamp);
    EXPECT_EQ(text, R"({"installedRuntime":true,"activeAccount":false,"ownerScope":null,"workerStatus":"quarantined",)"
                    R"("workerDetail":"Schedules are hidden and idle until their owning account is authorized.",)"
                    R"("nextWakeAt":null,"activeScheduleCount":0,"dueScheduleCount":0,"failedRunCount":0,"schedules":[],)"
                    R"("runs":[],"supportedCapabilities":["quarn.prompt"],)"
                    R"("blockedCapabilities":["research","document.create","external.action","hermes.dispatch"],)");
}

// No pass has run yet, so the worker still reports that it is starting, even though the account is
// already active.
TEST_F(SchedulerSnapshotTest, AFreshWorkerWithoutSchedules) {
    const auto shown = snapshot();
    EXPECT_EQ(shown["activeAccount"], true);
    EXPECT_EQ(shown["ownerScope"], "current-account");
    EXPECT_EQ(shown["workerStatus"], "starting");
    EXPECT_EQ(shown["workerDetail"], "Scheduler worker is starting.");
    EXPECT_TRUE(shown["nextWakeAt"].is_null());
    EXPECT_EQ(shown["activeScheduleCount"], 0);
    EXPECT_TRUE(shown["schedules"].empty());
    EXPECT_TRUE(shown["runs"].empty());
}

TEST_F(SchedulerSnapshotTest, ListsTheAccountsSchedulesAndNewestRuns) {
    const auto active = due_schedule();
    const auto paused = due_schedule();
    const auto deleted = due_schedule();
    auto db = workspace.connection();
    ASSERT_TRUE(set_desktop_schedule_enabled(db, keys, clock, paused, 42, false));
    ASSERT_TRUE(tombstone_desktop_schedule(db, keys, clock, deleted, 42));
    // Queues more runs than a snapshot lists: of 85 the newest 80 are shown. The three marked as
    // failed are the oldest and fall outside the list, so the failed count of 3 below proves that
    // it is taken from all rows and not from the listed ones.
    for (int i = 0; i < 85; ++i) {
        auto run = queue_manual_schedule_run(db, keys, clock, active, 42, "snapshot-key-" + std::to_string(i));
        ASSERT_TRUE(run) << run.error();
        if (i < 3) { ASSERT_TRUE(db.run("UPDATE scheduler_runs SET status='failed' WHERE run_id=?1", run->run_id)); }
        clock.advance(std::chrono::seconds(1));
    }
    const auto shown = snapshot();
    // The deleted schedule is left out and the paused one is listed, but the paused one adds
    // nothing to the active or due counts.
    ASSERT_EQ(shown["schedules"].size(), 2u);
    EXPECT_EQ(shown["schedules"][0]["scheduleId"], active);
    EXPECT_EQ(shown["schedules"][1]["scheduleId"], paused);
    EXPECT_EQ(shown["schedules"][0]["title"], "Digest");
    EXPECT_EQ(shown["activeScheduleCount"], 1);
    EXPECT_EQ(shown["dueScheduleCount"], 1);
    EXPECT_EQ(shown["failedRunCount"], 3);
    ASSERT_EQ(shown["runs"].size(), 80u);
    // Newest first. The times can be compared as text because they share one format with the
    // largest unit in front.
    EXPECT_GT(shown["runs"][0]["createdAt"].get<std::string>(), shown["runs"][79]["createdAt"].get<std::string>());
    EXPECT_FALSE(shown["nextWakeAt"].is_null());
}

// A keyring that counts what it is asked for.
class CountingCredentialStore final : public platform::CredentialStore {
public:
    explicit CountingCredentialStore(std::shared_ptr<platform::CredentialStore> inner) : inner_(std::move(inner)) {}
    platform::CredentialStatus open() override { return inner_->open(); }
    // Loads are counted because reading a secret is what opening a payload may need; the other
    // calls pass straight through to the wrapped store.
    platform::CredentialResult<std::string> load(std::string_view service, std::string_view user) override {
        ++loads;
        return inner_->load(service, user);
    }
    platform::CredentialStatus store(std::string_view service, std::string_view user, std::string_view secret) override {
        return inner_->store(service, user, secret);
    }
    platform::CredentialStatus remove(std::string_view service, std::string_view user) override {
        return inner_->remove(service, user);
    }
    std::atomic<int> loads{0};

private:
    std::shared_ptr<platform::CredentialStore> inner_;
};

// The page asks every second while a run is in flight: a read with nothing
// changed opens no payload and asks no keyring; a changed schedule is opened alone.
TEST_F(SchedulerSnapshotTest, AReadOpensOnlyTheSchedulesSealedSinceTheLastOne) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(due_schedule("Prompt " + std::to_string(i)));
    const auto keyring = std::make_shared<CountingCredentialStore>(workspace.credentials());
    // Only the state's copy of the environment gets the counting store. The fixture's keys still
    // use the workspace store, so saving a schedule below does not disturb the count.
    state.environment.credentials = keyring;

    const auto first = snapshot();
    ASSERT_EQ(first["schedules"].size(), 3u);
    EXPECT_EQ(state.schedule_payloads.opened_count_for_testing(), 3);
    // Taken after the first read, which is allowed to ask the keyring. The second read must leave
    // both this number and the count of opened payloads alone and still return equal schedules.
    const int loads = keyring->loads;
    const auto again = snapshot();
    EXPECT_EQ(keyring->loads, loads);
    EXPECT_EQ(state.schedule_payloads.opened_count_for_testing(), 3);
    EXPECT_EQ(again["schedules"], first["schedules"]);

    {
        auto db = workspace.connection();
        // Keeps the prompt and changes the title, so the check below can tell the reopened
        // schedule from the two that came from the cache.
        const DesktopScheduleInput renamed{42, "device.desk", "Renamed digest", "quarn.prompt", conversation_id,
                                           "Prompt 1", "FREQ=HOURLY", "Etc/UTC", true};
        ASSERT_TRUE(save_desktop_schedule(db, keys, clock, ids[1], renamed));
    }
    const auto changed = snapshot();
    // Three from the first read plus the one that was saved again.
    EXPECT_EQ(state.schedule_payloads.opened_count_for_testing(), 4);
    ASSERT_EQ(changed["schedules"].size(), 3u);
    for (const auto& schedule : changed["schedules"]) {
        const auto id = schedule["scheduleId"].get<std::string>();
        EXPECT_EQ(schedule["title"], id == ids[1] ? "Renamed digest" : "Digest") << id;
        // The position of the id in the list is the number in its prompt, so ids[2] must still
        // show "Prompt 2". This catches a cache that hands one schedule's payload to another.
        EXPECT_EQ(schedule["prompt"], "Prompt " + std::to_string(std::ranges::find(ids, id) - ids.begin())) << id;
    }

    // Signed out, nothing is kept open; back in, each is opened again.
    sign_out();
    EXPECT_TRUE(snapshot()["schedules"].empty());
    workspace.sign_in(42);
    EXPECT_EQ(snapshot()["schedules"].size(), 3u);
    // The four from before plus all three again: signing out dropped what was held open, so
    // nothing survives for the next sign-in to reuse.
    EXPECT_EQ(state.schedule_payloads.opened_count_for_testing(), 7);
}

class SchedulerRunCommandsTest : public SchedulerWorkerTest {
protected:
    void SetUp() override {
        SchedulerWorkerTest::SetUp();
        // The state is a member of the fixture, so the shared pointer gets a deleter that does
        // nothing; the default one would delete an object it does not own.
        harness.states.manage(std::shared_ptr<SchedulerWorkerState>(&state, [](SchedulerWorkerState*) {}));
    }
    // Wraps the argument as the input member, the shape that the run commands read.
    CommandReply call(std::string_view command, nlohmann::json input) {
        return harness.call(command, nlohmann::json{{"input", std::move(input)}}.dump());
    }
    nlohmann::json record(std::string_view command, nlohmann::json input) {
        const auto reply = call(command, std::move(input));
        EXPECT_FALSE(reply.is_error) << command << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }
    std::string error(std::string_view command, nlohmann::json input) {
        return testing::rejection_text(call(command, std::move(input)));
    }
    testing::CommandHarness harness;
};

TEST_F(SchedulerRunCommandsTest, RunNowRetryAndCancelThroughTheDispatcher) {
    const auto id = due_schedule();
    // Moves the slot far ahead, so the pass below executes the manual run and nothing else.
    ASSERT_TRUE(workspace.connection().execute("UPDATE scheduler_schedules SET next_run_at='2999-01-01T00:00:00Z'"));
    // Id and key are padded with blanks on purpose. The expected run id is derived from the
    // trimmed values, so the call after this one, without blanks, has to land on the same run
    // instead of queueing a second.
    const auto queued = record("run_schedule_now", {{"scheduleId", " " + id + " "}, {"idempotencyKey", " key-command-1 "}});
    EXPECT_EQ(queued["runId"], derive_schedule_run_ids("manual:" + id + ":key-command-1").run_id);
    EXPECT_EQ(queued["status"], "queued");
    EXPECT_EQ(record("run_schedule_now", {{"scheduleId", id}, {"idempotencyKey", "key-command-1"}})["runId"], queued["runId"]);
    EXPECT_EQ(error("run_schedule_now", {{"scheduleId", id}, {"idempotencyKey", "short"}}), "Schedule idempotency key is invalid.");
    EXPECT_NE(error("run_schedule_now", {{"scheduleId", id}}).find("idempotencyKey"), std::string::npos);

    pass();
    const auto run_id = queued["runId"].get<std::string>();
    // Cancelling a finished run is not an error: it answers the run as it stands, and its
    // completed status is not overwritten.
    EXPECT_EQ(record("cancel_schedule_run", {{"runId", run_id}})["status"], "completed");
    EXPECT_EQ(error("retry_schedule_run", {{"runId", run_id}}), "Only failed, cancelled, or quarantined schedule runs may retry.");
    {
        auto db = workspace.connection();
        // Sets the status by hand, because the run really completed and a retry is granted only to
        // failed, cancelled or quarantined runs.
        ASSERT_TRUE(db.run("UPDATE scheduler_runs SET status='failed' WHERE run_id=?1", run_id));
    }
    const auto retry = record("retry_schedule_run", {{"runId", " " + run_id}});
    EXPECT_EQ(retry["trigger"], "retry");
    EXPECT_EQ(retry["attempt"], 2);

    // A running run whose Quarn run has not ended: both are asked to stop.
    auto store = workspace.open();
    // Accepts the turn without executing it, which leaves a queued Quarn run that can be attached
    // to the retry below.
    const auto accepted = accept_quarn_turn(store, {"still going", conversation_id, "cancel-request", true});
    ASSERT_TRUE(accepted) << accepted.error();
    const auto quarn_run_id = accepted->run().run_id;
    {
        auto db = workspace.connection();
        ASSERT_TRUE(db.run("UPDATE scheduler_runs SET status='running', quarn_run_id=?2 WHERE run_id=?1",
                           retry["runId"].get<std::string>(), quarn_run_id));
    }
    const auto cancelling = record("cancel_schedule_run", {{"runId", retry["runId"]}});
    // A running run is not ended by the command. It is marked as cancelling, with the request
    // recorded, and the linked Quarn run is moved on from queued in the same call.
    EXPECT_EQ(cancelling["status"], "cancelling");
    EXPECT_EQ(cancelling["cancellationRequested"], true);
    EXPECT_NE(stored_run(quarn_run_id).status, "queued");
    EXPECT_EQ(error("cancel_schedule_run", {{"runId", "schedule.run.none"}}), "Schedule run was not found for the active account.");

    sign_out();
    for (const auto& [command, input] :
         {std::pair<std::string, nlohmann::json>{"run_schedule_now", {{"scheduleId", id}, {"idempotencyKey", "key-command-2"}}},
          {"retry_schedule_run", {{"runId", run_id}}},
          {"cancel_schedule_run", {{"runId", run_id}}}})
        EXPECT_EQ(error(command, input), std::string(kAccountAuthoritySignInRequired)) << command;
}

// "Run now" wakes the worker: with an hour between passes, the run still starts
// at once, and a wake that comes while a pass runs starts the next pass after it.
TEST_F(SchedulerRunCommandsTest, RunNowWakesTheWorkerInsteadOfWaitingForItsInterval) {
    const auto id = due_schedule();
    const auto other = due_schedule();
    // Neither schedule is due any more, so turns can come only from runs that are queued by hand.
    ASSERT_TRUE(workspace.connection().execute("UPDATE scheduler_schedules SET next_run_at='2999-01-01T00:00:00Z'"));
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0, turns = 0;
    // Passes and turns are counted on the worker thread and read on the test thread, so both are
    // touched under the mutex, and each change notifies the waiter.
    install_scheduler_pass_observer([&] {
        std::lock_guard lock(mutex);
        ++passes;
        changed.notify_all();
    });
    // The condition is evaluated with the mutex held and is checked before waiting, so a pass that
    // ended earlier is not missed. The wait gives up after the shared patience and returns false
    // instead of hanging.
    const auto wait_for = [&](auto&& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, testing::kPatience, done);
    };
    // Runs on the worker thread, within a pass. It must be installed before the thread starts,
    // since the worker reads it with no lock.
    before_turn = [&] {
        std::lock_guard lock(mutex);
        // The first turn asks for another run while its pass is still going.
        if (++turns == 1) {
            auto db = workspace.connection();
            const auto queued = queue_manual_schedule_run(db, keys, clock, other, 42, "key-during-pass");
            EXPECT_TRUE(queued) << queued.error();
            // Sent while the pass is still going, when the worker is not waiting. The wake has to
            // be remembered until the pass ends, or the third pass would be an hour away.
            wake_scheduler_worker(state);
        }
        changed.notify_all();
    };
    script(text_reply("First."));
    script(text_reply("Second."));
    state.pass_interval = std::chrono::hours(1);
    // The thread gets its own copy of the environment, while the state is shared through a pointer
    // that does not own it, so the fixture must outlive the thread.
    std::thread worker(run_scheduler_worker,
                       std::shared_ptr<SchedulerWorkerState>(&state, [](SchedulerWorkerState*) {}), environment);
    // Lets the first, idle pass finish, so that the command finds the worker in its long wait.
    EXPECT_TRUE(wait_for([&] { return passes >= 1; }));

    record("run_schedule_now", {{"scheduleId", id}, {"idempotencyKey", "key-wakes-worker"}});
    // The first pass found nothing, the second came from the command and ran the first turn, and
    // the third came from the wake sent during that turn.
    EXPECT_TRUE(wait_for([&] { return turns >= 2 && passes >= 3; }));
    stop_scheduler_worker_for_testing(state);
    // The hooks refer to local variables of this test, so the thread has to be gone before the
    // observer is removed and the function returns.
    worker.join();
    install_scheduler_pass_observer({});
    const auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& run : all) EXPECT_EQ(run.status, "completed") << run.run_id;
}

TEST(SchedulerCommandValidation, FirstFaultOfTheInput) {
    // Starts from an input that is valid, its time zone padded with blanks, and applies a single
    // change, so a row shows just what differs.
    const auto input = [](auto change) {
        ScheduleCommandInput given{"Digest", "quarn.prompt", "conversation.orvel.a", "Summarise", "FREQ=DAILY;BYHOUR=9",
                                   " Etc/UTC ", true};
        change(given);
        return given;
    };
    // An empty text means accepted. Lengths count characters: 200 times a two-byte letter is 400
    // bytes and passes, 201 fails. Rows with two faults fix the order of the checks: the title is
    // reported before the rule, and the rule before the time zone. A conversation and a prompt are
    // required for quarn.prompt but not for research.
    const std::pair<ScheduleCommandInput, std::string> cases[] = {
        {input([](auto& g) { g.title = std::string(200 * 2, '\0'); g.title.clear(); for (int i = 0; i < 200; ++i) g.title += "\xc3\xa9"; }), ""},
        {input([](auto& g) { g.title.clear(); for (int i = 0; i < 201; ++i) g.title += "\xc3\xa9"; }), "Schedule title must contain between 1 and 200 characters."},
        {input([](auto& g) { g.title = "   "; g.rrule = "bad"; }), "Schedule title must contain between 1 and 200 characters."},
        {input([](auto& g) { g.rrule = "FREQ=WEEKLY"; g.time_zone = "UTC"; }), "Schedule frequency must be MINUTELY, HOURLY, or DAILY."},
        {input([](auto& g) { g.time_zone = "etc/utc"; }), "This desktop runtime currently executes schedules in Etc/UTC only."},
        {input([](auto& g) { g.capability = "shell.exec"; }), "Unknown schedule capability."},
        {input([](auto& g) { g.capability = "research"; g.conversation_id.reset(); g.prompt.reset(); }), ""},
        {input([](auto& g) { g.conversation_id = "   "; }), "Quarn prompt schedules require an exact conversation."},
        {input([](auto& g) { g.prompt.reset(); }), "Quarn prompt schedules require a prompt."},
        {input([](auto& g) { g.prompt = std::string(20'000, 'p'); }), ""},
        {input([](auto& g) { g.prompt = std::string(20'001, 'p'); }), "Scheduled Quarn prompt is too long."},
        {input([](auto& g) { g.conversation_id = "Conv 1"; }), "Continuity conversationId is not a contract identifier"},
    };
    for (const auto& [given, message] : cases) {
        const auto checked = validate_schedule_input(given);
        EXPECT_EQ(checked ? std::string() : checked.error(), message) << given.title.substr(0, 8) << " " << given.rrule;
    }
}

class SchedulerCommandsTest : public SchedulerRunCommandsTest {
protected:
    nlohmann::json create_input(std::string title = "Digest") {
        return {{"title", title}, {"capability", "quarn.prompt"}, {"conversationId", conversation_id},
                {"prompt", "Summarise my inbox"}, {"rrule", "FREQ=DAILY;BYHOUR=9"}, {"timeZone", "Etc/UTC"},
                {"enabled", true}};
    }
    // Passes the arguments as they are, unlike call(), because delete_schedule takes its id at the
    // top level and not inside input.
    nlohmann::json schedule_call(std::string_view command, nlohmann::json arguments) {
        const auto reply = harness.call(command, arguments.dump());
        EXPECT_FALSE(reply.is_error) << command << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }
    // Lists the schedule streams only, as stream, sequence and event id, in sequence order, so
    // that one comparison covers the order, gaps and identity of the events.
    std::vector<std::string> ledger() {
        auto db = workspace.connection();
        return *db.query_all("SELECT stream_id || ' ' || stream_sequence || ' ' || event_id FROM ombrel_continuity_ledger "
                             "WHERE stream_id LIKE 'stream.orvel.schedules.%' ORDER BY stream_sequence",
                             [](const db::Statement& row) { return row.column_text(0); });
    }
    // quote() turns the encrypted blob into text, so it can be joined with the other columns.
    // Comparing the result shows whether a row was touched at all, even where the decrypted
    // content would read the same.
    std::string row_bytes(const std::string& id) {
        return column("SELECT quote(payload_ciphertext) || revision || state || enabled || updated_at FROM "
                      "scheduler_schedules WHERE schedule_id='" + id + "'");
    }
};

TEST_F(SchedulerCommandsTest, ChangesCommitWithTheirSignedEvent) {
    const auto created = schedule_call("create_schedule", {{"input", create_input()}});
    const auto id = created["scheduleId"].get<std::string>();
    EXPECT_EQ(created["state"], "active");
    EXPECT_EQ(created["revision"], 1);
    EXPECT_EQ(created["prompt"], "Summarise my inbox");
    // The input's array form reaches the command as its object form does.
    const auto paused = schedule_call("set_schedule_state", {{"input", nlohmann::json::array({" " + id, false})}});
    EXPECT_EQ(paused["state"], "paused");
    const auto deleted = schedule_call("delete_schedule", {{"scheduleId", id}});
    EXPECT_EQ(deleted["state"], "tombstoned");

    auto db = workspace.connection();
    const auto identity = read_installation_identity(db);
    ASSERT_TRUE(identity && *identity);
    // The stream belongs to this installation's device, and event ids are derived from schedule
    // id, revision and event type, so the whole ledger can be predicted from the three commands
    // above.
    const auto stream = schedule_stream_id((*identity)->device_id);
    const std::vector<std::string> expected = {
        stream + " 1 " + derive_schedule_event_ids(id, 1, "schedule.upserted").event_id,
        stream + " 2 " + derive_schedule_event_ids(id, 2, "schedule.disabled").event_id,
        stream + " 3 " + derive_schedule_event_ids(id, 3, "schedule.tombstoned").event_id};
    EXPECT_EQ(ledger(), expected);
    // Each event chains to the one before it.
    EXPECT_EQ(column("SELECT COUNT(*) FROM ombrel_continuity_ledger a JOIN ombrel_continuity_ledger b ON "
                     "b.stream_id=a.stream_id AND b.stream_sequence=a.stream_sequence+1 WHERE a.stream_id='" + stream +
                     "' AND b.previous_event_hash=a.content_hash"),
              "2");

    auto items = read_message_outbox_items(db, keys, workspace.authority(), std::nullopt);
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> queued;
    // Other messages may share the outbox, so the schedule events are picked out by the prefix of
    // their idempotency key.
    for (const auto& item : *items)
        if (item.idempotency_key.starts_with("schedule.mutation.")) {
            EXPECT_EQ(item.status, "queued");
            EXPECT_EQ(item.receipt_id, derive_schedule_event_ids(id, item.event.revision, item.event.payload.event_type).outbox_receipt_id);
            EXPECT_EQ(item.event.hlc.wall_time, item.event.occurred_at);
            queued.push_back(item.event.payload.event_type + (item.event.tombstone ? "+tombstone" : ""));
            if (item.event.tombstone) { EXPECT_EQ(item.event.payload.data["enabled"], false); }
        }
    // Sorted so the comparison does not depend on the order in which the outbox returns its items.
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"schedule.disabled", "schedule.tombstoned+tombstone", "schedule.upserted"}));
    // A paused schedule has no next run: its event carries no nextRunAt member.
    for (const auto& item : *items)
        if (item.event.payload.event_type == "schedule.disabled") {
            EXPECT_FALSE(item.event.payload.data.contains("nextRunAt"));
        }

    // An update finds the deleted schedule too: it comes back active with the
    // next revision and an upsert over the tombstone.
    auto update = create_input("Digest again");
    update["scheduleId"] = " " + id + " ";
    const auto revived = schedule_call("update_schedule", {{"input", update}});
    EXPECT_EQ(revived["scheduleId"], id);
    EXPECT_EQ(revived["state"], "active");
    EXPECT_EQ(revived["revision"], 4);
    EXPECT_EQ(revived["title"], "Digest again");
    // Revisions continue past the deletion, from 3 to 4. Starting again at 1 would derive the same
    // event id as the first upsert.
    EXPECT_EQ(ledger().back(), stream + " 4 " + derive_schedule_event_ids(id, 4, "schedule.upserted").event_id);
    update["scheduleId"] = "schedule.orvel.none";
    EXPECT_EQ(testing::rejection_text(harness.call("update_schedule", nlohmann::json{{"input", update}}.dump())),
              "Schedule was not found for the active account.");
}

TEST_F(SchedulerCommandsTest, TheRuleIsStoredAnsweredAndPublishedTrimmed) {
    struct Case {
        std::string command;
        std::string rrule;
        std::string stored;
    };
    // Covers blanks, a tab with a line feed, and a no-break space, which is two bytes in UTF-8 and
    // needs trimming by character. The update row works on the schedule made by the row before it,
    // whose id is carried over.
    const Case cases[] = {
        {"create_schedule", "  FREQ=DAILY;BYHOUR=9  ", "FREQ=DAILY;BYHOUR=9"},
        {"create_schedule", "\tFREQ=HOURLY\n", "FREQ=HOURLY"},
        {"update_schedule", "\u00a0FREQ=MINUTELY;INTERVAL=15 ", "FREQ=MINUTELY;INTERVAL=15"},
    };
    std::string id;
    for (const auto& c : cases) {
        auto input = create_input();
        input["rrule"] = c.rrule;
        if (c.command == "update_schedule") input["scheduleId"] = id;
        const auto answered = schedule_call(c.command, {{"input", input}});
        id = answered["scheduleId"].get<std::string>();
        EXPECT_EQ(answered["rrule"], c.stored) << c.rrule;
        EXPECT_EQ(column("SELECT rrule FROM scheduler_schedules WHERE schedule_id='" + id + "'"), c.stored);
        auto db = workspace.connection();
        const auto items = read_message_outbox_items(db, keys, workspace.authority(), std::nullopt);
        ASSERT_TRUE(items) << items.error();
        // Stays empty when no event matches the schedule and its revision, so a missing event
        // fails the comparison below instead of passing unnoticed.
        std::optional<nlohmann::json> published;
        for (const auto& item : *items)
            if (item.event.entity_id == id && item.event.revision == answered["revision"].get<std::int64_t>())
                published = item.event.payload.data["rrule"];
        EXPECT_EQ(published, nlohmann::json(c.stored)) << c.rrule;
    }
}

TEST_F(SchedulerCommandsTest, AFailingPublishLeavesNothingChanged) {
    const auto id = schedule_call("create_schedule", {{"input", create_input()}})["scheduleId"].get<std::string>();
    {
        auto db = workspace.connection();
        // A waiting run gives the deletion something more to change, so the statuses collected
        // below would reveal a half-finished delete.
        ASSERT_TRUE(queue_manual_schedule_run(db, keys, clock, id, 42, "key-before-failure"));
        // Refuses the ledger insert. The schedule row, the receipts and the run statuses are saved
        // in the same transaction as the event, so they must all be as they were.
        ASSERT_TRUE(db.execute("CREATE TRIGGER refuse_ledger BEFORE INSERT ON ombrel_continuity_ledger "
                               "BEGIN SELECT RAISE(ABORT, 'ledger refused'); END;"));
    }
    const auto before = row_bytes(id) + column("SELECT COUNT(*) FROM scheduler_receipts") +
                        column("SELECT group_concat(status) FROM scheduler_runs");
    auto update = create_input("Renamed");
    update["scheduleId"] = id;
    EXPECT_NE(testing::rejection_text(harness.call("update_schedule", nlohmann::json{{"input", update}}.dump())).find("ledger refused"),
              std::string::npos);
    EXPECT_NE(testing::rejection_text(harness.call("delete_schedule", nlohmann::json{{"scheduleId", id}}.dump())).find("ledger refused"),
              std::string::npos);
    EXPECT_EQ(row_bytes(id) + column("SELECT COUNT(*) FROM scheduler_receipts") +
                  column("SELECT group_concat(status) FROM scheduler_runs"),
              before);
    // The one event from the creation, which was written before the trigger existed.
    EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(SchedulerCommandsTest, RefusalsBeforeAnyWrite) {
    auto unknown = create_input();
    unknown["conversationId"] = "quarn.conversation.unknown";
    EXPECT_TRUE(testing::rejection_text(harness.call("create_schedule", nlohmann::json{{"input", unknown}}.dump()))
                    .starts_with("Unable to load Quarn conversation: "));
    auto bad_title = create_input("");
    EXPECT_EQ(testing::rejection_text(harness.call("create_schedule", nlohmann::json{{"input", bad_title}}.dump())),
              "Schedule title must contain between 1 and 200 characters.");
    // Both refusals above came before the insert, so not even a disabled or partial row remains.
    EXPECT_EQ(column("SELECT COUNT(*) FROM scheduler_schedules"), "0");

    // A phone schedule cannot be changed here.
    auto db = workspace.connection();
    const auto sealed = seal_schedule_payload(db, keys, 42, "schedule.phone.1", 1, "device.phone", "Phone", std::nullopt);
    ASSERT_TRUE(sealed) << sealed.error();
    // Inserted directly, because no command creates a row with the source ombrel. The payload is
    // sealed with the fixture's keys for the same id, revision and device that the row carries.
    ASSERT_TRUE(db.run("INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, payload_ciphertext, "
                       "rrule, time_zone, enabled, state, source, origin_device_id, missed_run_policy, revision, "
                       "created_at, updated_at) VALUES ('schedule.phone.1', 42, '[protected]', 'continuity.metadata-only', "
                       "?1, 'FREQ=DAILY;BYHOUR=9', 'Etc/UTC', 0, 'blocked', 'ombrel', 'device.phone', 'latest-only', 1, 'c', 'u')",
                       *sealed));
    auto update = create_input();
    update["scheduleId"] = "schedule.phone.1";
    EXPECT_EQ(testing::rejection_text(harness.call("update_schedule", nlohmann::json{{"input", update}}.dump())),
              "Phone-created schedule metadata is read-only on this desktop.");

    sign_out();
    EXPECT_EQ(testing::rejection_text(harness.call("create_schedule", nlohmann::json{{"input", create_input()}}.dump())),
              std::string(kAccountAuthoritySignInRequired));
    // Names an existing phone schedule and still gets the sign-in text, so the account is checked
    // before the schedule is.
    EXPECT_EQ(testing::rejection_text(harness.call("delete_schedule", nlohmann::json{{"scheduleId", "schedule.phone.1"}}.dump())),
              std::string(kAccountAuthoritySignInRequired));
}

class ScheduleContinuityInboundTest : public SchedulerCommandsTest {
protected:
    void SetUp() override {
        SchedulerCommandsTest::SetUp();
        // The handler is installed for the process and not for the fixture, which is why TearDown
        // replaces it with an empty one.
        install_inbound_schedule_apply(receive_schedule_continuity_event);
    }
    void TearDown() override {
        install_inbound_schedule_apply({});
        SchedulerCommandsTest::TearDown();
    }
    // Builds an upsert for account 42 that by default comes from a phone. The id is written into
    // the data as well as the envelope so the two agree, and the revision doubles as the stream
    // sequence, so a second event continues the stream.
    ContinuityEventEnvelope event(std::string schedule_id, nlohmann::json data, std::int64_t revision = 1,
                                  std::string product = "ombrel", std::string device = "device.phone") {
        data["scheduleId"] = schedule_id;
        return ContinuityEventEnvelope{
            .event_id = "event.phone." + schedule_id + std::to_string(revision),
            .stream_id = "stream.phone",
            .stream_sequence = revision,
            .hlc = ContinuityHlc{"2026-12-18T08:00:00Z", 0, device},
            .occurred_at = "2026-12-18T08:00:00Z",
            .entity_id = schedule_id,
            .revision = revision,
            .tombstone = false,
            .origin = ContinuityOrigin{"account.42", product, device, "runtime.phone"},
            .correlation_id = "correlation.x",
            .causation_id = "cause.x",
            .payload = ContinuityDomainEvent{"schedules", "schedule.upserted", schedule_id, std::move(data)},
            .integrity = ContinuityIntegrity{"sha256", "", std::nullopt},
            .signature = ContinuitySignatureMetadata{"Ed25519", "key", ""},
        };
    }
    Status apply(const ContinuityEventEnvelope& envelope) {
        auto db = workspace.connection();
        return receive_schedule_continuity_event(db, envelope);
    }
    nlohmann::json phone_data() { return {{"title", "Phone"}, {"rrule", "FREQ=DAILY;BYHOUR=7"}, {"timeZone", "Etc/UTC"}, {"enabled", true}}; }
};

TEST_F(ScheduleContinuityInboundTest, ADesktopScheduleChangesOnlyThroughItsOwnEcho) {
    const auto id = schedule_call("create_schedule", {{"input", create_input()}})["scheduleId"].get<std::string>();
    const auto after_create = row_bytes(id);
    auto db = workspace.connection();
    const auto device = (*read_installation_identity(db))->device_id;
    // Each envelope misses one of the conditions for an own echo: product, revision or device.
    // They are ignored and not refused, so apply() still succeeds and the row must stay identical
    // to the byte.
    const ContinuityEventEnvelope cases[] = {
        event(id, phone_data(), 1, "ombrel", "device.phone"),  // the phone naming a desktop schedule
        event(id, phone_data(), 2, "orvel", device),            // an echo at another revision
        event(id, phone_data(), 1, "orvel", "device.other"),     // another installation
    };
    for (const auto& envelope : cases) {
        ASSERT_TRUE(apply(envelope)) << envelope.origin.product;
        EXPECT_EQ(row_bytes(id), after_create) << envelope.origin.product << " " << envelope.revision;
    }
    const auto loaded = load_schedule(db, keys, id, 42);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->prompt, "Summarise my inbox");
    // The own echo at the stored revision records the event's time.
    ASSERT_TRUE(apply(event(id, phone_data(), 1, "orvel", device)));
    // The echo moves the time of the last update and leaves the revision where it was.
    EXPECT_EQ(column("SELECT updated_at || ' ' || revision FROM scheduler_schedules WHERE schedule_id='" + id + "'"),
              "2026-12-18T08:00:00Z 1");
}

TEST_F(ScheduleContinuityInboundTest, APhoneScheduleIsStoredAsBlockedMetadata) {
    auto data = phone_data();
    data.erase("title");
    data["enabled"] = "yes";
    ASSERT_TRUE(apply(event("schedule.phone.7", data)));
    EXPECT_EQ(column("SELECT title || ' ' || capability || ' ' || state || ' ' || source || ' ' || enabled || ' ' || "
                     "IFNULL(conversation_id, 'null') FROM scheduler_schedules WHERE schedule_id='schedule.phone.7'"),
              "[protected] continuity.metadata-only blocked ombrel 0 null");
    auto db = workspace.connection();
    EXPECT_EQ(load_schedule(db, keys, "schedule.phone.7", 42)->value().title, "Synced schedule");
    // Sets a value that events do not carry, so the update below shows whether applying one keeps
    // the columns it knows nothing about.
    ASSERT_TRUE(db.execute("UPDATE scheduler_schedules SET last_run_at='2026-12-01T00:00:00Z' WHERE schedule_id='schedule.phone.7'"));

    auto removed = event("schedule.phone.7", phone_data(), 2);
    removed.payload.event_type = "schedule.archived";
    removed.tombstone = true;
    ASSERT_TRUE(apply(removed));
    // The tombstone flag settles the state even though the event type is not the usual one for a
    // deletion. The schedule's last run and creation time survive.
    EXPECT_EQ(column("SELECT state || ' ' || enabled || ' ' || revision || ' ' || last_run_at || ' ' || created_at "
                     "FROM scheduler_schedules WHERE schedule_id='schedule.phone.7'"),
              "tombstoned 0 2 2026-12-01T00:00:00Z 2026-12-18T08:00:00Z");
    // The removing event carried a title this time, and its payload replaced the stored one
    // despite the deletion.
    EXPECT_EQ(load_schedule(db, keys, "schedule.phone.7", 42)->value().title, "Phone");
    // Phone schedules never run here.
    pass();
    EXPECT_TRUE(runs().empty());
}

TEST_F(ScheduleContinuityInboundTest, RefusesWhatItCannotStore) {
    auto no_rule = phone_data();
    no_rule.erase("rrule");
    EXPECT_EQ(apply(event("schedule.phone.8", no_rule)).error(), "Schedule continuity event is missing rrule.");
    auto foreign = event("schedule.phone.8", phone_data());
    foreign.origin.account_ref = "account.43";
    EXPECT_EQ(apply(foreign).error(), "account_authority_denied: request belongs to another account");
    sign_out();
    EXPECT_EQ(apply(event("schedule.phone.8", phone_data())).error(), std::string(kAccountAuthoritySignInRequired));
    // Covers all three refusals at once: a missing rule, another account and no sign-in each leave
    // the table empty.
    EXPECT_EQ(column("SELECT COUNT(*) FROM scheduler_schedules"), "0");
}

// A pass with nothing due and nothing queued does only its searches: memory is
// asked about only once there is work, and a sign-out in between is still seen.
TEST_F(SchedulerWorkerTest, AnIdlePassAsksForMemoryOnlyWhenSomethingIsDue) {
    int asked = 0;
    environment.authorize_memory = [&asked](std::string_view) -> Status {
        ++asked;
        return {};
    };
    pass();  // the first pass for the account sweeps interrupted runs, which asks once
    // Taken after the sweep, so the two idle passes that follow are measured on their own.
    const int after_sweep = asked;
    pass();
    pass();
    EXPECT_EQ(asked, after_sweep);
    EXPECT_EQ(status().status, "ready");
    EXPECT_EQ(status().detail, "Scheduler worker is active for the current account.");

    // This refusal comes before a run is claimed. The worker turns quarantined and no run row
    // appears, whereas a refusal after the claim ends that run as failed. The schedule therefore
    // stays due and completes once memory is granted again.
    environment.authorize_memory = [](std::string_view) -> Status { return fail("memory authorization denied: x"); };
    due_schedule();
    pass();
    EXPECT_EQ(status().status, "quarantined");
    EXPECT_TRUE(runs().empty());

    environment.authorize_memory = [](std::string_view) -> Status { return {}; };
    pass();
    EXPECT_EQ(only_run().status, "completed");
    pass();
    EXPECT_EQ(status().status, "ready");
    sign_out();
    pass();
    EXPECT_EQ(status().status, "quarantined");
    EXPECT_EQ(status().detail, "Schedules are idle until an authorized Vaskerune account is active.");
}

// The label is built from the tables as they are, without a pass having run. Of the three
// schedules one is due, one is paused and one is due much later, which gives two active and one
// due. Signed out, the counts give way to the quarantined text.
TEST_F(SchedulerWorkerTest, TheTrayLabelCountsTheSignedInAccountsSchedules) {
    EXPECT_EQ(scheduler_status_label(nullptr), "scheduler inactive");
    EXPECT_EQ(scheduler_status_label(&state), "scheduler 0 active/0 due/0 failed");
    due_schedule();
    const auto paused = due_schedule();
    {
        auto db = workspace.connection();
        ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET enabled=0, state='paused' WHERE schedule_id=?1", paused));
    }
    const auto later = due_schedule();
    {
        auto db = workspace.connection();
        ASSERT_TRUE(db.run("UPDATE scheduler_schedules SET next_run_at='2099-01-01T00:00:00Z' WHERE schedule_id=?1", later));
    }
    EXPECT_EQ(scheduler_status_label(&state), "scheduler 2 active/1 due/0 failed");
    sign_out();
    EXPECT_EQ(scheduler_status_label(&state), "scheduler quarantined");

    // The folder does not exist, so no account can be read from it and the label falls back to
    // quarantined. A recorded worker error is shown in preference to that.
    SchedulerWorkerState unopenable(workspace.root() / "missing");
    EXPECT_EQ(scheduler_status_label(&unopenable), "scheduler quarantined");
    set_scheduler_worker_status(unopenable, "error", "Scheduler storage is unavailable.");
    EXPECT_EQ(scheduler_status_label(&unopenable), "scheduler error");
}

// A conversation that is on the phone: its answer is queued for the phone inside
// the transaction that completes the run, so neither lands without the other.
TEST_F(SchedulerWorkerTest, TheAnswerForThePhoneIsQueuedWithTheCompletionOrNotAtAll) {
    {
        auto db = workspace.connection();
        // This row marks the conversation as known to the continuity side, and the ledger row
        // after it supplies the stream on which an answer for it will be queued.
        ASSERT_TRUE(db.run("INSERT INTO ombrel_continuity_conversations (owner_account_ref, conversation_id, entity_id, "
                           "metadata_json, source_entity_id, revision, updated_at) VALUES ('account.42', ?1, ?1, '{}', ?1, 1, "
                           "'2026-12-01T00:00:00Z')",
                           conversation_id));
        ASSERT_TRUE(db.run(
            "INSERT INTO ombrel_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
            "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, "
            "entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, content_hash, "
            "signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES ('account.42', "
            "'event.phone.conversation', 'device.phone', 'runtime.phone', 'ombrel', 'stream.phone.conversation', 1, "
            "'2026-12-01T00:00:00Z', 0, 'node.phone', '2026-12-01T00:00:00Z', ?1, 'conversation', "
            "'upsert', 1, 0, 'c', 'c', '{}', 'hash', 'Ed25519', 'key', 'sig', '{}', '2026-12-01T00:00:00Z')",
            conversation_id));
        // The completion is refused: the queued answer must go with it.
        ASSERT_TRUE(db.execute("CREATE TRIGGER refuse_completion BEFORE UPDATE OF status ON scheduler_runs "
                               "WHEN NEW.status='completed' BEGIN SELECT RAISE(ABORT, 'completion refused'); END;"));
    }
    // Joins two counts, outbox receipts and events on the conversation's stream, because a queued
    // answer adds to both.
    const auto outbox_rows = [this] {
        return column("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind='desktop-outbox'") + "/" +
               column("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id='stream.phone.conversation'");
    };
    const auto before = outbox_rows();
    script(text_reply("Three new messages."));
    const auto id = due_schedule();
    pass();
    EXPECT_EQ(only_run().status, "failed");
    EXPECT_EQ(only_run().error_code, "scheduler_finalize_failed");
    EXPECT_EQ(only_run().error_message, "Unable to complete the schedule run.");
    // The model had answered and the message was prepared, but with the completion refused neither
    // count may have grown.
    EXPECT_EQ(outbox_rows(), before);

    {
        auto db = workspace.connection();
        // The failed run is removed so that only_run() finds a single one after the retry. The
        // schedule itself stays and is made due again below, since the first pass had moved its
        // next run ahead.
        ASSERT_TRUE(db.execute("DROP TRIGGER refuse_completion; DELETE FROM scheduler_runs"));
    }
    script(text_reply("Three new messages."));
    make_due(id);
    pass();
    const auto run = only_run();
    ASSERT_EQ(run.status, "completed") << run.error_message.value_or("");
    EXPECT_EQ(run.sync_status, "queued");
    ASSERT_TRUE(run.sync_receipt_id);
    auto db = workspace.connection();
    const auto items = read_message_outbox_items(db, keys, workspace.authority(), conversation_id);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().receipt_id, *run.sync_receipt_id);
    // The queued event carries the model's answer and joins the stream the phone's conversation
    // already had, under the receipt id that the run recorded.
    EXPECT_EQ(items->front().event.payload.data["text"], "Three new messages.");
    EXPECT_EQ(items->front().event.stream_id, "stream.phone.conversation");
}

TEST(SchedulerResultMessage, IdentifiersComeFromTheRunIdAlone) {
    const std::string run_id = "schedule.run.0123456789abcdef01234567";
    // The digest has 64 hex characters. The first 24 go into the idempotency key, message id and
    // correlation id, the next 24 into the request id. With nothing but the run id going in,
    // delivering the same result twice yields the same identifiers and not a second message.
    const auto digest = sha256_hex(run_id);
    const auto ids = schedule_result_message_ids(run_id);
    EXPECT_EQ(ids.idempotency_key, "scheduler.result." + digest.substr(0, 24));
    EXPECT_EQ(ids.message_id, "message.orvel.schedule." + digest.substr(0, 24));
    EXPECT_EQ(ids.request_id, "request.orvel.schedule." + digest.substr(24, 24));
    EXPECT_EQ(ids.correlation_id, "correlation." + digest.substr(0, 24));
    EXPECT_EQ(schedule_result_message_ids(run_id).message_id, ids.message_id);
}

}  // namespace
}  // namespace orvel
