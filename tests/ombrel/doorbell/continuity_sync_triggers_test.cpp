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
        // A free lock would be taken at once, so a short look shows it is held.
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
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
            // A free lock would be taken at once, so a short look shows it is held.
            EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << c.name;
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
// the pass's connection, the first holding it `first_hold` (while `during`
// runs), with the pass's pause between them; the rows in their order, with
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
                                          std::function<void()> during = nullptr) {
        ContinuityMaterialisers materialisers;
        materialisers.memory = [this, first_hold, during](WorkspaceDatabase& db, const AccountAuthority&) -> Status {
            const auto began = std::chrono::steady_clock::now();
            {
                auto transaction = TRY(db::Transaction::immediate(db));
                TRY(db.run("INSERT INTO batch_gap_writes (what) VALUES ('batch 1')"));
                if (during) during();
                std::this_thread::sleep_for(first_hold);
                TRY(transaction.commit());
            }
            const auto paused = std::chrono::steady_clock::now();
            first_batch = paused - began;
            TRY(pause_between_continuity_batches());
            gap = std::chrono::steady_clock::now() - paused;
            return write(db, "batch 2");
        };
        return materialisers;
    }
    static std::vector<std::string> rows(WorkspaceDatabase& db) {
        return db.query_all("SELECT what FROM batch_gap_writes ORDER BY rowid",
                            [](const db::Statement& row) { return row.column_text(0); })
            .value();
    }
    std::chrono::steady_clock::duration first_batch{}, gap{};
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
        auto during = [&] {
            if (!is_writer_waiting) return;
            writer = std::async(std::launch::async, [&]() -> Status {
                auto connection = TRY(open_workspace_db(root));
                return TwoBatchStep::write(connection, "a writer that waited");
            });
        };
        install_continuity_materialisers(step.materialisers(300ms, during));
        ASSERT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(true));
        EXPECT_GE(step.first_batch, 300ms);
        if (is_writer_waiting) {
            EXPECT_TRUE(writer.get());
            EXPECT_EQ(TwoBatchStep::rows(prepared.workspace.db()),
                      (std::vector<std::string>{"batch 1", "a writer that waited", "batch 2"}));
        } else {
            // A pause that waited would wait about as long as the batch held the
            // database, or the 100 ms a busy handler sleeps at most.
            EXPECT_LT(step.gap, step.first_batch / 6);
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
    const auto names = running_thread_names();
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
    // A free lock would be taken at once, so a short look shows it waits for the pass's hold.
    EXPECT_EQ(command.wait_for(100ms), std::future_status::timeout);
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
    // It waits for the next pass rather than running one beside the first.
    EXPECT_EQ(now.wait_for(100ms), std::future_status::timeout);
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

// Work the compiler keeps, the same for the pass and the hog.
void spin(std::uint64_t turns) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < turns; ++i) {
        sum += i;
        asm volatile("" : "+r"(sum));
    }
}

// A command that needs the account lock alone (a save, a sign-out) waits while
// a pass holds it shared. With a program that never sleeps on the same core,
// the pass goes on at that program's pace while the command waits, not at a
// tenth of it: the command waits for the pass's own work, whatever else runs.
TEST(ContinuitySyncTriggers, APassHoldingTheLockACommandWaitsForKeepsPaceWithAProcessorHog) {
    errno = 0;
    if (::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) >= 4 || errno != 0)
        GTEST_SKIP() << "the tests already run at a raised nice value";
    Prepared prepared;
    cpu_set_t every{};
    ASSERT_EQ(sched_getaffinity(0, sizeof every, &every), 0);
    cpu_set_t one{};
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &every)) {
            CPU_SET(cpu, &one);
            break;
        }
    // Every thread started from here on shares this one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    struct Restore {
        cpu_set_t& every;
        ~Restore() { (void)sched_setaffinity(0, sizeof every, &every); }
    } restore{every};

    constexpr std::uint64_t kChunk = 1'000'000;
    constexpr std::uint64_t kPassTurns = 60 * kChunk;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> hog_turns{0};
    std::thread hog([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            spin(kChunk);
            hog_turns.fetch_add(kChunk, std::memory_order_relaxed);
        }
    });
    std::promise<void> holding;
    std::atomic<bool> first{true};
    ContinuityMaterialisers materialisers;
    materialisers.vault_metadata = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        if (first.exchange(false)) {
            holding.set_value();
            spin(kPassTurns);
        }
        return {};
    };
    install_continuity_materialisers(materialisers);
    auto held = holding.get_future();
    spawn_outbox_doorbell_sync("event.hog");
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    const auto hog_before = hog_turns.load();
    {
        auto alone = lock_account_authority_transition();
        const auto hog_meanwhile = hog_turns.load() - hog_before;
        EXPECT_TRUE(alone) << alone.error();
        // Equal weights share the core about evenly; a pass at nice 10 ran about
        // a tenth of the time the hog did.
        EXPECT_LT(hog_meanwhile, 5 * kPassTurns / 2) << "the hog ran " << hog_meanwhile << " turns while the pass ran "
                                                    << kPassTurns;
    }
    stop = true;
    hog.join();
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
    const auto names = running_thread_names();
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
    const auto names = running_thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "ombrel-exit-sync"), names.end());

    // A second exit starts no pass of its own (so it waits for none).
    run_exit_continuity_sync();
    const auto after = running_thread_names();
    EXPECT_EQ(std::count(after.begin(), after.end(), "ombrel-exit-sync"), 1);
    EXPECT_EQ(gate->arrived, 1);
    gate->release();
}

TEST(ContinuityExitSyncShortPass, ExitJoinsAShortPassSoonAfterItEnds) {
    // The exit runs once a process: after another case's exit in this process there is none to time.
    if (continuity_exit_begun()) GTEST_SKIP() << "this process has already exited once; run the case in a process of its own";
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    reset_continuity_doorbell_slot_for_testing();
    ContinuityMaterialisers materialisers;
    auto pass_ended = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    materialisers.memory = [pass_ended](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        std::this_thread::sleep_for(20ms);
        pass_ended->store(std::chrono::steady_clock::now().time_since_epoch().count());
        return {};
    };
    install_continuity_materialisers(materialisers);
    const auto started = std::chrono::steady_clock::now();
    run_exit_continuity_sync();
    const auto returned = std::chrono::steady_clock::now();
    if (pass_ended->load() == 0) {
        ASSERT_GE(returned - started, 740ms) << "the exit returned before its pass ended";
        // The exit waited out its bound: the pass outlived it only on a machine too busy to start
        // and run it within 750 ms, where the join cannot be told from the bound.
        install_continuity_materialisers({});
        GTEST_SKIP() << "the machine was too busy for a short pass";
    }
    // From the pass's end, not from the start: only the join's wake-up is measured,
    // so a loaded machine's slow thread start and sleep cannot use up the room below
    // the 750 ms bound the exit would otherwise wait out.
    const auto joined_after =
        returned - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pass_ended->load()));
    EXPECT_LT(joined_after, 600ms);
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
