/*
 * Opens a host in a temporary folder and checks who gets access to it, which text each refusal
 * carries, how a failed change is undone and how an account change moves the generations. Each
 * test starts with one session of the active account.42 and one of account.7, both in the store
 * and on disk. An access passes the authority transition, then the authoriser, then the state
 * lock, and the tests break these steps one by one. A lock is poisoned only at the end of a test
 * or on a runtime of its own, so the damage does not reach other checks.
 */
#include "pellion/pellion_runtime.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/temp_folder.h"
#include "pellion/pellion_test_files.h"
#include "memory/memory_command_state.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The owner has to be written the way the runtime names the active account: id 42 becomes
// account.42. Everything not set here keeps its default.
SessionRecord owned_session(std::string id, std::string owner) {
    SessionRecord record;
    record.owner_account_ref = std::move(owner);
    record.session.id = std::move(id);
    record.session.status = "idle";
    return record;
}

// The test and the runtime share one memory state, so an account or hook changed through memory
// takes effect at the next access without reopening the runtime.
class PellionHost : public ::testing::Test {
protected:
    void SetUp() override {
        memory = std::make_shared<MemoryCommandState>();
        memory->active_account_id = 42;
        runtime = create_pellion_runtime(root.path(), memory).value();
        runtime->store.sessions["ses-mine"] = owned_session("ses-mine", "account.42");
        runtime->store.sessions["ses-theirs"] = owned_session("ses-theirs", "account.7");
        // The sessions went straight into the store, so they are saved here; the rollback test
        // relies on memory and file agreeing at the start.
        ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    }
    // The fault hook belongs to no single runtime. Clearing it here also covers a test that an
    // ASSERT ended early, which would otherwise pass its fault on to the next test.
    void TearDown() override { set_pellion_save_fault_for_testing(nullptr); }

    // Declared first and so destroyed last: the folder outlives the fixture's own hold on the
    // runtime that keeps its files there.
    testing::TempFolder root{"pellion-host"};
    std::shared_ptr<MemoryCommandState> memory;
    std::shared_ptr<PellionRuntime> runtime;
};

TEST_F(PellionHost, OpeningWritesTheStateFileUnderTheWorkspace) {
    EXPECT_TRUE(fs::is_regular_file(root.path() / "coding" / "pellion" / "state.json"));
    EXPECT_TRUE(fs::is_directory(root.path() / "coding" / "pellion" / "runtime" / "stream-journal"));
}

// Both refusals carry the same text, so a caller cannot tell from the answer that an id exists
// under another account.
TEST_F(PellionHost, AnotherAccountsSessionIsAnsweredLikeAMissingOne) {
    auto access = open_pellion_account_access(*runtime);
    ASSERT_TRUE(access) << access.error();
    EXPECT_EQ(access->account_ref(), "account.42");
    EXPECT_TRUE(access->session("ses-mine"));
    EXPECT_EQ(access->session("ses-theirs").error(), "Pellion session was not found.");
    EXPECT_EQ(access->session("ses-none").error(), "Pellion session was not found.");
}

TEST_F(PellionHost, AccessPreludeFailsAtEachStepWithItsOwnText) {
    memory->active_account_id.reset();
    EXPECT_EQ(open_pellion_account_access(*runtime).error(),
              "memory authorization denied: no active authenticated Vaskerune account");
    memory->active_account_id = 42;
    // The authoriser is given the account reference, not the number, and its error text comes back
    // to the caller unchanged.
    memory->authorize = [](std::string_view ref) -> Status {
        return fail("memory authorization denied: " + std::string(ref) + " expired");
    };
    EXPECT_EQ(open_pellion_account_access(*runtime).error(), "memory authorization denied: account.42 expired");
    memory->authorize = nullptr;

    std::vector<std::string> order;
    PoisonableMutex transition("account authority transition");
    memory->lock_authority_transition = [&]() -> Result<PoisonableMutex::Guard> {
        order.push_back("transition");
        return transition.lock();
    };
    // The guard is a temporary, so the state lock is free again before the access itself takes it.
    memory->authorize = [&](std::string_view) -> Status {
        // The state lock is not taken before the authoriser has answered.
        EXPECT_TRUE(runtime->state_lock.lock().has_value());
        order.push_back("authorize");
        return {};
    };
    {
        auto access = open_pellion_account_access(*runtime);
        ASSERT_TRUE(access) << access.error();
        // Comparing the whole list checks the order and also that each hook ran exactly once.
        EXPECT_EQ(order, (std::vector<std::string>{"transition", "authorize"}));
    }
    // A memory operation that failed abnormally stops Pellion as it stops the memory commands.
    memory->is_poisoned = true;
    EXPECT_EQ(open_pellion_account_access(*runtime).error(), "memory command state lock is poisoned");
    memory->is_poisoned = false;
    // Left to the end, because an access that has to take this lock fails from here on.
    transition.poison();
    EXPECT_EQ(open_pellion_account_access(*runtime).error(), "account authority transition lock is poisoned");
}

TEST_F(PellionHost, PoisonedLocksReportTheHostsTexts) {
    struct Case {
        // A pointer to member names the lock without an object, so each row can be tried on a
        // runtime of its own.
        PoisonableMutex PellionRuntime::*lock;
        std::string_view text;
    };
    const Case cases[] = {
        {&PellionRuntime::submission_gate, "Pellion submission gate was poisoned."},
        {&PellionRuntime::state_lock, "Pellion state lock was poisoned."},
        {&PellionRuntime::active_run_lock, "Pellion process lock was poisoned."},
        {&PellionRuntime::generation_lock, "Pellion generation lock was poisoned."},
        {&PellionRuntime::background_job_lock, "Pellion background-job lock was poisoned."},
        {&PellionRuntime::background_job_scanner_lock, "Pellion background-job scanner lock was poisoned."},
        {&PellionRuntime::consent_lock, "Pellion consent lock was poisoned."},
        {&PellionRuntime::fence_lock, "Pellion continuity cancellation fence was poisoned."},
        {&PellionRuntime::resource_governor_lock, "ORVEL resource governor was poisoned."},
    };
    // Matched with cases by index, so both lists must keep the same order. The literals above are
    // what the constants are held against; a changed constant fails here.
    const std::string_view texts[] = {
        pellion_poisoned::submission_gate, pellion_poisoned::state, pellion_poisoned::active_run,
        pellion_poisoned::generation, pellion_poisoned::background_job, pellion_poisoned::background_job_scanner,
        pellion_poisoned::consent, pellion_poisoned::fence, pellion_poisoned::resource_governor};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PellionRuntime fresh;
        auto& lock = fresh.*(cases[i].lock);
        // An unpoisoned lock must be granted first. The guard is a temporary, so the lock is
        // released before it is poisoned and tried again.
        EXPECT_TRUE(lock_pellion(lock, texts[i]));
        lock.poison();
        auto guard = lock_pellion(lock, texts[i]);
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error(), cases[i].text);
    }
    runtime->state_lock.poison();
    EXPECT_EQ(open_pellion_account_access(*runtime).error(), "Pellion state lock was poisoned.");
    // The state lock is still poisoned at this point, yet the answer names the generation lock, so
    // stopping for an account change meets that lock first.
    runtime->generation_lock.poison();
    EXPECT_EQ(stop_pellion_for_account_authority_change(*runtime, "account.42").error(),
              "Pellion generation lock was poisoned.");
}

TEST_F(PellionHost, AFailedSaveAtAnyStepPutsTheStoreBackAndKeepsTheFile) {
    const auto file_before = read_file(runtime->paths.state_file);
    for (const auto step : {PellionSaveStep::stage, PellionSaveStep::sync, PellionSaveStep::replace}) {
        // Static, so that the hook below can read it without capturing anything.
        static PellionSaveStep failing;
        failing = step;
        set_pellion_save_fault_for_testing([](PellionSaveStep at) -> std::optional<std::string> {
            if (at == failing) return "Input/output error";
            return std::nullopt;
        });
        auto access = open_pellion_account_access(*runtime);
        ASSERT_TRUE(access) << access.error();
        // A copy, not a reference; otherwise the comparison after the failed change would hold the
        // store against itself.
        const auto before = access->store();
        auto changed = access->change([](PellionStore& store) -> Status {
            store.sessions["ses-mine"].session.title = "renamed";
            store.account_models["account.42"].active_model_id = "grok-4.5";
            return {};
        });
        ASSERT_FALSE(changed);
        // Only the shared beginning is checked, since the rest of the text may differ with the
        // step that failed.
        EXPECT_TRUE(changed.error().starts_with("Pellion could not ")) << changed.error();
        EXPECT_EQ(access->store(), before);
        EXPECT_EQ(read_file(runtime->paths.state_file), file_before);
        // Whichever step fails, the staged file must not stay behind beside the state file.
        EXPECT_FALSE(fs::exists(runtime->paths.staged_file));
    }
    set_pellion_save_fault_for_testing(nullptr);
    auto access = open_pellion_account_access(*runtime);
    ASSERT_TRUE(access);
    // Here no save fails: the change empties the sessions and then returns an error itself, and
    // both sessions must come back.
    auto refused = access->change([](PellionStore& store) -> Status {
        store.sessions.clear();
        return fail("Pellion session was not found.");
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(access->store().sessions.size(), 2u) << "a failing change is rolled back too";
    ASSERT_TRUE(access->change([](PellionStore& store) -> Status {
        store.sessions["ses-mine"].session.title = "renamed";
        return {};
    }));
    // Reads the file back instead of the store, which shows that the accepted change reached the
    // disk.
    EXPECT_EQ(PellionStore_deserialize(read_file(runtime->paths.state_file))->sessions.at("ses-mine").session.title,
              "renamed");
}

TEST_F(PellionHost, TheAccountChangeRaisesTheLeavingAccountsGeneration) {
    // An account whose generation was never raised counts as 0. Stopping for account.42 takes it
    // from 0 to 1 and leaves account.7 at 0.
    EXPECT_EQ(current_pellion_account_generation(*runtime, "account.42").value(), 0u);
    ASSERT_TRUE(stop_pellion_for_account_authority_change(*runtime, "account.42"));
    EXPECT_EQ(current_pellion_account_generation(*runtime, "account.42").value(), 1u);
    EXPECT_EQ(current_pellion_account_generation(*runtime, "account.7").value(), 0u);
    // A second stop must do no harm and leave the runtime marked as stopping.
    stop_pellion_runtime(*runtime);
    stop_pellion_runtime(*runtime);
    EXPECT_TRUE(runtime->stopping.load());
}

}  // namespace
}  // namespace orvel
