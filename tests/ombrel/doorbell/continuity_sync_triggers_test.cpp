// The sync preparation and its triggers: the materialisers under the lock, the
// ring after it, the doorbell ids and reasons, and the threads with their guards.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "account/account_test_support.h"
#include "core/busy_waiters.h"
#include "core/database.h"
#include "core/process_exit.h"
#include "core/worker_threads.h"
#include "fixtures/wait_until.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/doorbell/doorbell_session_provider.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "workspace/workspace_db.h"
#include "relay_stand_in.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

class FixedToken final : public ContinuityDoorbellSessionProvider {
public:
    Result<std::string> current_access_token() override { return std::string("relay-token-1"); }
    Result<std::string> refresh_access_token(std::string_view) override { return std::string("relay-token-1"); }
};

// A signed-in workspace whose installation identity exists, with a relay and a
// client for that identity installed in the slot.
struct Prepared {
    explicit Prepared(std::shared_ptr<ContinuityDoorbellSessionProvider> provider = std::make_shared<FixedToken>()) {
        workspace.sign_in(42);
        device_id = ensure_installation_identity(workspace.db(), true, workspace.credentials()).value().device_id;
        reset_continuity_doorbell_slot_for_testing();
        auto client = build_continuity_doorbell_client(relay.base_url(), device_id, std::move(provider),
                                                       std::make_shared<HttpContinuityDoorbellPoster>())
                          .value();
        client.pause = [](std::chrono::milliseconds) {};
        EXPECT_TRUE(place_continuity_doorbell_client(std::make_shared<const ContinuityDoorbellClient>(client)));
    }
    ~Prepared() {
        install_continuity_materialisers({});
        reset_continuity_doorbell_slot_for_testing();
    }
    std::vector<std::string> rung_ids() const {
        std::vector<std::string> ids;
        for (const auto& request : const_cast<testing::RelayStandIn&>(relay).server().requests())
            ids.push_back(request.header("idempotency-key").value_or(""));
        return ids;
    }

    testing::AccountWorkspace workspace;
    testing::RelayStandIn relay;
    std::string device_id;
};

// Every step records its name; the one named `failing` fails.
struct Recorder {
    ContinuityMaterialisers materialisers(std::string failing = {}) {
        auto step = [this, failing](std::string name) {
            return [this, failing, name](WorkspaceDatabase&, const AccountAuthority& authority) -> Status {
                std::lock_guard lock(mutex);
                steps.push_back(name + "@" + authority.active_account_ref);
                if (name == failing) return fail(name + " failed");
                return {};
            };
        };
        return {step("vault"), step("memory"), step("projects"), step("agents"), step("overwatch")};
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return steps;
    }
    std::mutex mutex;
    std::vector<std::string> steps;
};

// Whether `command`, asking for the account lock, waits in its line: counted
// there and not returned (a free lock would be taken and the command return).
template <class T>
bool waits_for_the_lock(std::future<T>& command) {
    const auto returned = [&] { return command.wait_for(0s) == std::future_status::ready; };
    testing::wait_until([&] { return account_authority_lock_waiters() > 0 || returned(); });
    return account_authority_lock_waiters() > 0 && !returned();
}

TEST(ContinuitySyncTriggers, DoorbellIdAndReasons) {
    const auto id = continuity_doorbell_id("device.abc", "event.orvel.message.0123456789abcdef0123456789abcdef");
    EXPECT_EQ(id, "doorbell.orvel.5d20817ed8bf739e7d0f6592d31fb1839c8c1315");
    EXPECT_EQ(id.size(), 55u);
    EXPECT_NE(continuity_doorbell_id("device.abd", "event.orvel.message.0123456789abcdef0123456789abcdef"), id);

    const std::vector<std::pair<ContinuitySyncTrigger, std::string_view>> reasons{
        {ContinuitySyncTrigger::startup, "wake"},
        {ContinuitySyncTrigger::sync_now, "sync_requested"},
        {ContinuitySyncTrigger::outbox, "message_available"},
        {ContinuitySyncTrigger::window_close, "state_changed"},
        {ContinuitySyncTrigger::exit, "state_changed"}};
    for (const auto& [trigger, name] : reasons)
        EXPECT_EQ(continuity_doorbell_reason_name(continuity_sync_trigger_reason(trigger)), name);
}

TEST(ContinuitySyncTriggers, MaterialisesInOrderUnderTheLockThenRingsWithTheReason) {
    Prepared prepared;
    Recorder recorder;
    auto materialisers = recorder.materialisers();
    // While the memory step runs, a sign-out (which takes the lock) has to wait.
    std::future<void> waiting;
    materialisers.memory = [&, inner = materialisers.memory](WorkspaceDatabase& db, const AccountAuthority& a) {
        waiting = std::async(std::launch::async, [] { (void)lock_account_authority_transition(); });
        EXPECT_TRUE(waits_for_the_lock(waiting));
        return inner(db, a);
    };
    install_continuity_materialisers(materialisers);

    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::outbox, "event.orvel.message.1"),
              Result<bool>(true));
    EXPECT_EQ(waiting.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_EQ(recorder.taken(), (std::vector<std::string>{"vault@account.42", "memory@account.42",
                                                          "projects@account.42", "agents@account.42",
                                                          "overwatch@account.42"}));
    const auto requests = prepared.relay.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["reason"], "message_available");
    EXPECT_EQ(body["source_device_id"], prepared.device_id);
    EXPECT_EQ(body["client_doorbell_id"], continuity_doorbell_id(prepared.device_id, "event.orvel.message.1"));
    EXPECT_EQ(body["occurred_at"].get<std::string>().size(), 20u);  // whole seconds, "Z"
}

TEST(ContinuitySyncTriggers, SameWakeKeyRingsWithOneIdWhileKeylessRingsDiffer) {
    Prepared prepared;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::outbox, "event.same"), Result<bool>(true));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::window_close), Result<bool>(true));
    const auto ids = prepared.rung_ids();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[2], ids[3]);
    EXPECT_NE(ids[2], ids[0]);
    const auto requests = prepared.relay.server().requests();
    EXPECT_EQ(nlohmann::json::parse(requests[2].body)["reason"], "state_changed");
}

TEST(ContinuitySyncTriggers, FailedStepStopsThePassAndNothingIsRung) {
    Prepared prepared;
    Recorder recorder;
    install_continuity_materialisers(recorder.materialisers("memory"));
    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(fail("memory failed")));
    EXPECT_EQ(recorder.taken(), (std::vector<std::string>{"vault@account.42", "memory@account.42"}));
    EXPECT_EQ(prepared.relay.server().request_count(), 0u);
}

TEST(ContinuitySyncTriggers, AuthorityChangedDuringThePassIsRefused) {
    Prepared prepared;
    ContinuityMaterialisers materialisers;
    materialisers.agents = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        // As a sign-in of another account would leave it (the lock is the caller's here).
        prepared.workspace.sign_in(43);
        return {};
    };
    install_continuity_materialisers(materialisers);
    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now),
              Result<bool>(fail(std::string(kAccountAuthorityChangedRetry))));
    EXPECT_EQ(prepared.relay.server().request_count(), 0u);
}

// A step that commits in two batches: whoever waits for the lock during the
// first goes before the second, and the second runs only for the same account.
TEST(ContinuitySyncTriggers, BetweenTwoBatchesTheCommandsWaitingForTheLockGoFirst) {
    struct Case {
        const char* name;
        std::function<void(Prepared&)> waiting_command;
        Result<bool> expected;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"a trivial command", [](Prepared&) {}, Result<bool>(true),
         {"vault@account.42", "memory@account.42", "projects@account.42", "agents@account.42",
          "overwatch@account.42"}},
        {"a sign-in of another account", [](Prepared& prepared) { prepared.workspace.sign_in(43); },
         Result<bool>(fail(std::string(kAccountAuthorityChangedRetry))), {"vault@account.42"}},
    };
    for (const auto& c : cases) {
        Prepared prepared;
        Recorder recorder;
        auto materialisers = recorder.materialisers();
        std::future<void> waiting;
        materialisers.memory = [&, inner = materialisers.memory](WorkspaceDatabase& db,
                                                                 const AccountAuthority& a) -> Status {
            waiting = std::async(std::launch::async, [&] {
                auto guard = lock_account_authority_transition();
                ASSERT_TRUE(guard);
                c.waiting_command(prepared);
            });
            EXPECT_TRUE(waits_for_the_lock(waiting)) << c.name;
            TRY(pause_between_continuity_batches());
            // Back under the lock, so the command went in the pause and not after the pass.
            EXPECT_EQ(waiting.wait_for(testing::kPatience), std::future_status::ready) << c.name;
            return inner(db, a);
        };
        install_continuity_materialisers(materialisers);
        EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), c.expected) << c.name;
        EXPECT_EQ(recorder.taken(), c.steps) << c.name;
        if (waiting.valid()) waiting.wait();
    }
}

// A step whose two batches each write one row in an immediate transaction on
// the pass's connection, the first holding it `first_hold` (after `during`
// ran), with the pass's pause between them; the rows in their order, with
// whatever the gap wrote.
struct TwoBatchStep {
    explicit TwoBatchStep(Prepared& prepared) {
        EXPECT_TRUE(prepared.workspace.db().execute("CREATE TABLE batch_gap_writes (what TEXT NOT NULL)"));
    }
    static Status write(WorkspaceDatabase& db, const char* what) {
        auto transaction = TRY(db::Transaction::immediate(db));
        TRY(db.run("INSERT INTO batch_gap_writes (what) VALUES (?1)", std::string(what)));
        return transaction.commit();
    }
    ContinuityMaterialisers materialisers(std::chrono::milliseconds first_hold,
                                          std::function<void(WorkspaceDatabase&)> during = nullptr) {
        ContinuityMaterialisers materialisers;
        materialisers.memory = [this, first_hold, during](WorkspaceDatabase& db, const AccountAuthority&) -> Status {
            {
                auto transaction = TRY(db::Transaction::immediate(db));
                TRY(db.run("INSERT INTO batch_gap_writes (what) VALUES ('batch 1')"));
                if (during) during(db);
                std::this_thread::sleep_for(first_hold);
                TRY(transaction.commit());
            }
            const auto before = db::busy_waiter_hand_overs_for_testing();
            TRY(pause_between_continuity_batches());
            gap_hand_overs = db::busy_waiter_hand_overs_for_testing() - before;
            return write(db, "batch 2");
        };
        return materialisers;
    }
    static std::vector<std::string> rows(WorkspaceDatabase& db) {
        return db.query_all("SELECT what FROM batch_gap_writes ORDER BY rowid",
                            [](const db::Statement& row) { return row.column_text(0); })
            .value();
    }
    // The times the pause waited for writers to go first.
    std::int64_t gap_hand_overs = -1;
};

// After a batch, a writer that waited for the database meanwhile (its busy
// handler asleep for its longest steps by then) writes before the next batch;
// where none waits, the next batch begins at once, however long the first held
// it: the pass never leaves the database idle for nobody.
TEST(ContinuitySyncTriggers, BetweenTwoBatchesAWaitingWriterGoesFirstAndNoneLeavesNoGap) {
    for (const bool is_writer_waiting : {true, false}) {
        Prepared prepared;
        TwoBatchStep step(prepared);
        const auto root = prepared.workspace.root();
        std::future<Status> writer;
        auto during = [&](WorkspaceDatabase& db) {
            if (!is_writer_waiting) return;
            writer = std::async(std::launch::async, [&]() -> Status {
                auto connection = TRY(open_workspace_db(root));
                return TwoBatchStep::write(connection, "a writer that waited");
            });
            // Asleep for the database; the hold that follows takes its handler to its longest sleeps.
            EXPECT_TRUE(testing::wait_until([&] { return db::busy_waiters(db.handle()) > 0; }));
        };
        install_continuity_materialisers(step.materialisers(300ms, during));
        ASSERT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(true));
        if (is_writer_waiting) {
            // Woken as the batch committed, the writer may be in before the pause looks: then
            // the pause has nobody to wait for.
            EXPECT_LE(step.gap_hand_overs, 1);
            EXPECT_TRUE(writer.get());
            EXPECT_EQ(TwoBatchStep::rows(prepared.workspace.db()),
                      (std::vector<std::string>{"batch 1", "a writer that waited", "batch 2"}));
        } else {
            // The pause waits for writers only where one sleeps for the file.
            EXPECT_EQ(step.gap_hand_overs, 0);
            EXPECT_EQ(TwoBatchStep::rows(prepared.workspace.db()), (std::vector<std::string>{"batch 1", "batch 2"}));
        }
    }
}

// What a batch does before it holds the database (the memory account's round
// trip to the credential store) neither shrinks the batches nor lengthens the
// gaps: a batch is sized by its transaction alone.
TEST(ContinuitySyncTriggers, ABatchIsSizedByTheTimeItHoldsTheDatabaseAlone) {
    ContinuityBatchPauseScope scope([] { return Status{}; });
    std::vector<std::size_t> sizes;
    ASSERT_TRUE(run_continuity_batches(200, 64, [&](std::size_t, std::size_t count) -> Status {
        std::this_thread::sleep_for(5ms);
        mark_continuity_batch_holding();
        sizes.push_back(count);
        return {};
    }));
    std::size_t total = 0;
    for (auto size : sizes) total += size;
    EXPECT_EQ(total, 200u);
    // Holding it for next to nothing, they grow to the most at once.
    EXPECT_LE(sizes.size(), 6u) << "batches of one record each: " << sizes.size();
}

// In the gap the pass holds neither the lock nor the database: a writer under
// the shared lock (as a reader that proves its rows in an immediate
// transaction) begins without waiting for the database, and a command takes
// the lock; both before the next batch.
TEST(ContinuitySyncTriggers, InTheGapBetweenTwoBatchesNeitherTheLockNorTheDatabaseIsHeld) {
    Prepared prepared;
    TwoBatchStep step(prepared);
    const auto root = prepared.workspace.root();
    std::vector<std::string> in_gap;
    set_continuity_batch_gap_observer_for_testing([&] {
        auto writer = std::async(std::launch::async, [&]() -> Status {
            auto shared = TRY(lock_account_authority_for_reading());
            auto connection = TRY(open_workspace_db(root));
            // No busy handler: a database still held fails the write at once.
            TRY(connection.set_busy_timeout(0));
            return TwoBatchStep::write(connection, "a writer in the gap");
        });
        const auto written = writer.get();
        in_gap.push_back(written ? "written" : written.error());
        auto command = std::async(std::launch::async, [] { return lock_account_authority_transition().has_value(); });
        in_gap.push_back(command.get() ? "locked" : "refused");
    });
    install_continuity_materialisers(step.materialisers(1ms));
    const auto synced = prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now);
    set_continuity_batch_gap_observer_for_testing(nullptr);
    EXPECT_EQ(synced, Result<bool>(true));
    EXPECT_EQ(in_gap, (std::vector<std::string>{"written", "locked"}));
    EXPECT_EQ(TwoBatchStep::rows(prepared.workspace.db()),
              (std::vector<std::string>{"batch 1", "a writer in the gap", "batch 2"}));
}

TEST(ContinuitySyncTriggers, SignedOutRunsNoStepAndFailsAtTheToken) {
    Prepared prepared(std::make_shared<AccountSessionDoorbellProvider>());
    prepared.workspace.sign_out();
    Recorder recorder;
    install_continuity_materialisers(recorder.materialisers());
    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now),
              Result<bool>(fail(std::string(kAccountAuthoritySignInRequired))));
    EXPECT_TRUE(recorder.taken().empty());
    EXPECT_EQ(prepared.relay.server().request_count(), 0u);
}

TEST(ContinuitySyncTriggers, WithoutAClientThePassStillMaterialisesAndAnswersFalse) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    reset_continuity_doorbell_slot_for_testing();
    Recorder recorder;
    install_continuity_materialisers(recorder.materialisers());
    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(false));
    EXPECT_EQ(recorder.taken().size(), 5u);
    install_continuity_materialisers({});
}

// A gate a step waits at until the test opens it.
struct Gate {
    void wait() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_for_arrivals(int n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, testing::kPatience, [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
};

// The named threads of the sync passes still running.
std::ptrdiff_t sync_threads() {
    const auto names = running_thread_names_for_testing();
    return std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return name == "ombrel-startup-sync" || name == "ombrel-close-sync" || name == "ombrel-outbox-doorbell" ||
               name == "ombrel-exit-sync" || name == "ombrel-sync-now";
    });
}

// Triggers asked while a pass runs start no thread of their own: one more pass
// takes them all, finds every write made before them and rings once for them,
// with the last one's key. A command asking for the lock during the pass goes
// at the pass's next batch, before the next pass begins.
TEST(ContinuitySyncTriggers, TriggersDuringAPassShareOneMorePassThatFindsEveryWrite) {
    Prepared prepared;
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<int> found;  // the writes each pass found
    std::atomic<int> written{0};
    const auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(what));
    };
    ContinuityMaterialisers materialisers;
    materialisers.overwatch = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        std::size_t pass = 0;
        {
            std::lock_guard lock(mutex);
            found.push_back(written.load());
            pass = found.size();
            log.push_back("pass " + std::to_string(pass));
        }
        if (pass == 1) {
            gate.wait();
            TRY(pause_between_continuity_batches());
            note("pass 1, next batch");
        }
        return {};
    };
    install_continuity_materialisers(materialisers);

    spawn_outbox_doorbell_sync("event.0");
    gate.wait_for_arrivals(1);
    for (int i = 1; i <= 20; ++i) {
        ++written;
        spawn_outbox_doorbell_sync("event." + std::to_string(i));
    }
    EXPECT_EQ(sync_threads(), 1);
    auto command = std::async(std::launch::async, [&] {
        auto guard = lock_account_authority_transition();
        ASSERT_TRUE(guard);
        note("command");
    });
    // It waits for the pass's hold.
    EXPECT_TRUE(waits_for_the_lock(command));
    gate.release();
    command.wait();
    testing::wait_until([&] { return prepared.relay.server().request_count() >= 2 && sync_threads() == 0; });

    std::lock_guard lock(mutex);
    EXPECT_EQ(log, (std::vector<std::string>{"pass 1", "command", "pass 1, next batch", "pass 2"}));
    EXPECT_EQ(found, (std::vector<int>{0, 20}));
    EXPECT_EQ(prepared.rung_ids(), (std::vector<std::string>{continuity_doorbell_id(prepared.device_id, "event.0"),
                                                             continuity_doorbell_id(prepared.device_id, "event.20")}));
}

// A pass takes what was asked before it; the asks of one reason share its
// ring, and another reason rings on its own; a sync now asked meanwhile waits
// for that pass and gets its ring's answer.
TEST(ContinuitySyncTriggers, APassRingsOnceForEachReasonItTook) {
    Prepared prepared;
    Gate gate;
    std::atomic<int> passes{0};
    ContinuityMaterialisers materialisers;
    materialisers.vault_metadata = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        if (passes++ == 0) gate.wait();
        return {};
    };
    install_continuity_materialisers(materialisers);

    auto first = std::async(std::launch::async, [] {
        return prepare_continuity_sync_doorbell(ContinuitySyncTrigger::outbox, "event.first");
    });
    gate.wait_for_arrivals(1);
    spawn_outbox_doorbell_sync("event.a");
    spawn_close_continuity_sync();
    spawn_outbox_doorbell_sync("event.b");
    auto now = std::async(std::launch::async, [] { return prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now); });
    // It waits for the next pass rather than running one beside the first (which would take the asks kept).
    const auto now_returned = [&] { return now.wait_for(0s) == std::future_status::ready; };
    testing::wait_until([&] { return continuity_sync_asks_kept_for_testing() == 4 || now_returned(); });
    EXPECT_EQ(continuity_sync_asks_kept_for_testing(), 4u);
    EXPECT_FALSE(now_returned());
    gate.release();
    EXPECT_EQ(first.get(), Result<bool>(true));
    EXPECT_EQ(now.get(), Result<bool>(true));
    testing::wait_until([] { return sync_threads() == 0; });
    EXPECT_EQ(passes.load(), 2);

    const auto requests = prepared.relay.server().requests();
    std::vector<std::string> reasons;
    for (const auto& request : requests) reasons.push_back(nlohmann::json::parse(request.body)["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"message_available", "message_available", "state_changed",
                                                 "sync_requested"}));
    EXPECT_EQ(prepared.rung_ids()[1], continuity_doorbell_id(prepared.device_id, "event.b"));
}

// A pass on a thread of its own runs as a batch thread at the commands' own
// nice value: it never takes the processor from a command as it wakes, and it
// holds what a command may wait for at a command's weight.
TEST(ContinuitySyncTriggers, APassOnItsOwnThreadRunsAsABatchThreadAtTheCommandsNiceValue) {
    Prepared prepared;
    errno = 0;
    const int commands_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_EQ(errno, 0);
    std::promise<std::pair<int, int>> seen;  // the policy and the nice value of the pass's thread
    std::atomic<bool> first{true};
    ContinuityMaterialisers materialisers;
    materialisers.vault_metadata = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        if (first.exchange(false)) {
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            seen.set_value({::sched_getscheduler(0), errno == 0 ? nice : -100});
        }
        return {};
    };
    install_continuity_materialisers(materialisers);
    auto answer = seen.get_future();
    spawn_outbox_doorbell_sync("event.batch");
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto [policy, nice] = answer.get();
    EXPECT_EQ(policy, SCHED_BATCH);
    EXPECT_EQ(nice, commands_nice);
    testing::wait_until([] { return sync_threads() == 0; });
}

// A command that needs the account lock alone (a save, a sign-out) waits while
// a pass holds it shared, so it waits for the pass's own progress: the pass
// holds it, after a pause as at its start, as a batch thread at the commands'
// nice value, the weight a busy program on its core has too, never a lower one
// that would let such a program stretch the command's wait many times over.
// How its pace compares with such a program's is bench/'s.
TEST(ContinuitySyncTriggers, APassHoldingTheLockACommandWaitsForHoldsItAtTheCommandsWeight) {
    Prepared prepared;
    errno = 0;
    const int commands_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_EQ(errno, 0);
    Gate gate;
    std::promise<pid_t> holding;  // the pass's thread
    std::atomic<bool> first{true};
    ContinuityMaterialisers materialisers;
    materialisers.vault_metadata = [](WorkspaceDatabase&, const AccountAuthority&) -> Status { return {}; };
    // After the pause that ends the step before.
    materialisers.agents = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        if (first.exchange(false)) {
            holding.set_value(::gettid());
            gate.wait();
        }
        return {};
    };
    install_continuity_materialisers(materialisers);
    auto held = holding.get_future();
    spawn_outbox_doorbell_sync("event.weight");
    ASSERT_EQ(held.wait_for(testing::kPatience), std::future_status::ready);
    const auto pass = static_cast<id_t>(held.get());
    auto command = std::async(std::launch::async, [] { return lock_account_authority_transition().has_value(); });
    EXPECT_TRUE(waits_for_the_lock(command));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, pass);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(nice, commands_nice);
    EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(pass)), SCHED_BATCH);
    gate.release();
    EXPECT_TRUE(command.get());
    testing::wait_until([] { return sync_threads() == 0; });
}

TEST(ContinuityStartupSync, StartupRunsOnceAndClosesDuringItShareOneMorePass) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    reset_continuity_doorbell_slot_for_testing();
    Gate gate;
    std::atomic<int> runs{0};
    ContinuityMaterialisers materialisers;
    materialisers.projects = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        if (runs++ == 0) gate.wait();
        return {};
    };
    install_continuity_materialisers(materialisers);
    spawn_startup_continuity_sync();
    spawn_startup_continuity_sync();
    gate.wait_for_arrivals(1);
    const auto names = running_thread_names_for_testing();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ombrel-startup-sync"), 1);
    spawn_close_continuity_sync();
    spawn_close_continuity_sync();
    EXPECT_EQ(sync_threads(), 1);
    gate.release();
    testing::wait_until([&] { return sync_threads() == 0; });
    EXPECT_EQ(sync_threads(), 0);
    EXPECT_EQ(runs.load(), 2);
    // Idle again: the next close starts its own thread and pass.
    spawn_close_continuity_sync();
    testing::wait_until([&] { return runs.load() == 3 && sync_threads() == 0; });
    EXPECT_EQ(runs.load(), 3);
    install_continuity_materialisers({});
}

// The exit guard holds for the process: each exit case is a suite of its own (a process of its own under ctest).
TEST(ContinuityExitSyncLongPass, ExitReturnsAtItsBoundWhileALongPassRunsOn) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    reset_continuity_doorbell_slot_for_testing();
    // Never opened: the pass outlives the exit wait.
    auto gate = std::make_shared<Gate>();
    ContinuityMaterialisers materialisers;
    materialisers.overwatch = [gate](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        gate->wait();
        return {};
    };
    install_continuity_materialisers(materialisers);
    const auto started = std::chrono::steady_clock::now();
    run_exit_continuity_sync();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 740ms);
    // The pass never ends, so any return is the bound's; room for a loaded machine.
    EXPECT_LT(waited, 10s);
    const auto names = running_thread_names_for_testing();
    EXPECT_NE(std::find(names.begin(), names.end(), "ombrel-exit-sync"), names.end());

    // A second exit starts no pass of its own (so it waits for none).
    run_exit_continuity_sync();
    const auto after = running_thread_names_for_testing();
    EXPECT_EQ(std::count(after.begin(), after.end(), "ombrel-exit-sync"), 1);
    EXPECT_EQ(gate->arrived, 1);
    gate->release();
}

TEST(ContinuityExitSyncShortPass, ExitJoinsAShortPassSoonAfterItEnds) {
    // The exit runs once a process: after another case's exit in this process there is none to join.
    if (continuity_exit_begun()) GTEST_SKIP() << "this process has already exited once; run the case in a process of its own";
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    reset_continuity_doorbell_slot_for_testing();
    // A bound beyond the patience: an exit that waited it out instead of joining fails the wait below.
    set_continuity_exit_wait_for_testing(2 * std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));
    auto gate = std::make_shared<Gate>();
    auto pass_ended = std::make_shared<std::atomic<bool>>(false);
    ContinuityMaterialisers materialisers;
    materialisers.memory = [gate, pass_ended](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        gate->wait();
        pass_ended->store(true);
        return {};
    };
    install_continuity_materialisers(materialisers);
    auto exit = std::async(std::launch::async, [pass_ended] {
        run_exit_continuity_sync();
        return pass_ended->load();
    });
    gate->wait_for_arrivals(1);
    gate->release();
    ASSERT_TRUE(exit.wait_for(testing::kPatience) == std::future_status::ready) << "the exit waited out its bound";
    EXPECT_TRUE(exit.get()) << "the exit returned before its pass ended";
    set_continuity_exit_wait_for_testing(750ms);
    install_continuity_materialisers({});
}

// A pass running when the quit marks the exit ends at its next batch boundary:
// the batch it was in stays done, nothing after it runs and nothing is rung. The
// exit's own pass, begun after the mark, runs every step and rings. The mark holds
// for the process: a suite of its own.
TEST(ContinuitySyncAtTheExitMark, APassRunningAtTheQuitStopsAtItsNextBatchAndTheExitsOwnPassRunsOn) {
    Prepared prepared;
    Recorder recorder;
    auto materialisers = recorder.materialisers();
    materialisers.memory = [&, inner = materialisers.memory](WorkspaceDatabase& db,
                                                             const AccountAuthority& a) -> Status {
        TRY(inner(db, a));
        for (int batch = 1; batch <= 3; ++batch) {
            {
                std::lock_guard lock(recorder.mutex);
                recorder.steps.push_back("memory batch " + std::to_string(batch));
            }
            // The quit comes while the first batch is written.
            if (batch == 1) (void)mark_process_exiting();
            TRY(pause_between_continuity_batches());
        }
        return {};
    };
    install_continuity_materialisers(materialisers);

    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now),
              Result<bool>(fail(std::string(kContinuitySyncStoppedAtExit))));
    const std::vector<std::string> stopped{"vault@account.42", "memory@account.42", "memory batch 1"};
    EXPECT_EQ(recorder.taken(), stopped);
    EXPECT_TRUE(prepared.relay.server().requests().empty());

    run_exit_continuity_sync();
    auto whole = stopped;
    for (const auto* step : {"vault@account.42", "memory@account.42", "memory batch 1", "memory batch 2",
                             "memory batch 3", "projects@account.42", "agents@account.42", "overwatch@account.42"})
        whole.emplace_back(step);
    EXPECT_TRUE(testing::wait_until([&] { return prepared.relay.server().requests().size() == 1; }));
    EXPECT_EQ(recorder.taken(), whole);
    const auto requests = prepared.relay.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["reason"], "state_changed");
}

}  // namespace
}  // namespace orvel
