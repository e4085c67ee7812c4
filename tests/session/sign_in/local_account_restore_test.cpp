/*
 * Checks how the local account is put back after an account change fails. The tests leave account
 * 8 active in memory, call the restore with the earlier state and session, and then read back the
 * stored session or the active memory account. The restore returns the texts of the steps that
 * failed, so an empty list means success. Stored session and memory are separate places, and the
 * last test shows how a failure in one affects the other.
 */
#include <gtest/gtest.h>

#include "session/local_account_restore.h"
#include "session/sign_in/sign_in_test_support.h"

namespace orvel::testing {
namespace {

class LocalAccountRestore : public ::testing::Test {
protected:
    // Must stay the first member: the memory state below is built from its root, and members are
    // destroyed in reverse order, so the workspace outlives that state.
    CleanupWorkspace ws;
    // Switching opens the account's memory store under the memory root.
    std::shared_ptr<MemoryCommandState> memory_state =
        create_memory_command_state(ws.root() / "memory", ws.root() / "system" / "orvel.db", "device-1", "runtime-1",
                                    {}, {})
            .value();
    // Refers into the object memory_state owns, so it has to be declared after it.
    MemoryCommandState& memory = *memory_state;

    std::optional<std::int64_t> memory_account() {
        std::lock_guard lock(memory.mutex);
        return memory.active_account_id;
    }
    // A null id gives a state that is signed in yet names no account, which the failure test
    // needs.
    AccountState signed_in_state(std::optional<std::int64_t> id) {
        AccountState state = default_account_state();
        state.signed_in = true;
        state.account_id = id;
        return state;
    }
};

TEST_F(LocalAccountRestore, PutsBackThePreviousSessionAndMemory) {
    ASSERT_TRUE(switch_memory_account_session(memory, 8));
    ASSERT_TRUE(store_account_session_secret(sample_session(8)));
    EXPECT_TRUE(restore_local_account_after_failed_change(memory, signed_in_state(7), sample_session(7)).empty());
    EXPECT_EQ(load_account_session_secret_if_present().value(), sample_session(7));
    EXPECT_EQ(memory_account(), 7);
}

TEST_F(LocalAccountRestore, WithoutAPreviousSessionTheStoredOneGoes) {
    ASSERT_TRUE(switch_memory_account_session(memory, 8));
    ASSERT_TRUE(store_account_session_secret(sample_session(8)));
    // With no session to put back, the restore has to delete account 8's secret and close its
    // memory.
    EXPECT_TRUE(restore_local_account_after_failed_change(memory, default_account_state(), std::nullopt).empty());
    EXPECT_EQ(load_account_session_secret_if_present().value(), std::nullopt);
    EXPECT_EQ(memory_account(), std::nullopt);
}

TEST_F(LocalAccountRestore, EachFailedStepIsCounted) {
    // A signed-in state without a durable id leaves memory locked.
    auto failures = restore_local_account_after_failed_change(memory, signed_in_state(std::nullopt), sample_session(7));
    EXPECT_EQ(failures, std::vector<std::string>{std::string(kPreviousAccountWithoutDurableId)});
    EXPECT_EQ(memory_account(), std::nullopt);

    // A session that cannot be stored again stops the restoration there.
    ASSERT_TRUE(switch_memory_account_session(memory, 8));
    platform::ScopedCredentialStoreForTesting refusing(
        std::make_shared<FailingServiceStore>(std::make_shared<platform::MemoryCredentialStore>(),
                                              std::string(kAccountSessionService)));
    failures = restore_local_account_after_failed_change(memory, signed_in_state(7), sample_session(7));
    EXPECT_EQ(failures.size(), 1u);
    // Memory was on account 8 before the call; it ends on no account, neither left on 8 nor moved
    // on to 7.
    EXPECT_EQ(memory_account(), std::nullopt);
}

}  // namespace
}  // namespace orvel::testing
