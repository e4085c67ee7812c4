#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "account/account_authority.h"
#include "account/account_test_support.h"
#include "teams/teams_state_access.h"

namespace orvel::teams_state_frame_test {
namespace {

using namespace std::chrono_literals;

class TeamsStateFrame : public ::testing::Test {
protected:
    testing::AccountWorkspace workspace;
};

// A sign-in or sign-out waits for the whole operation, up to its final check.
TEST_F(TeamsStateFrame, TheTransitionLockIsHeldUntilTheResultIsReady) {
    workspace.sign_in(5);
    std::future<bool> transition;
    auto result =
        run_teams_state_operation([&](WorkspaceDatabase&, const AccountAuthority& authority) -> Result<TeamsState> {
            EXPECT_EQ(authority.active_account_ref, "account.5");
            transition = std::async(std::launch::async, [] { return lock_account_authority_transition().has_value(); });
            EXPECT_EQ(transition.wait_for(200ms), std::future_status::timeout);
            return TeamsState{};
        });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(transition.get());
}

// An account change during the operation is reported in place of its result, an
// error included.
TEST_F(TeamsStateFrame, TheFinalCheckRunsOnErrorResultsToo) {
    workspace.sign_in(5);
    for (const bool operation_fails : {true, false}) {
        auto result = run_teams_state_operation([&](WorkspaceDatabase&, const AccountAuthority&) -> Result<TeamsState> {
            workspace.sign_in(6);
            if (operation_fails) return fail("the operation failed");
            return TeamsState{};
        });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kAccountAuthorityChangedRetry) << operation_fails;
        workspace.sign_in(5);
    }
    auto unchanged = run_teams_state_operation(
        [](WorkspaceDatabase&, const AccountAuthority&) -> Result<TeamsState> { return fail("the operation failed"); });
    EXPECT_EQ(unchanged.error(), "the operation failed");
}

TEST_F(TeamsStateFrame, NobodySignedInRunsNothing) {
    bool ran = false;
    auto result = run_teams_state_operation([&](WorkspaceDatabase&, const AccountAuthority&) -> Result<TeamsState> {
        ran = true;
        return TeamsState{};
    });
    EXPECT_EQ(result.error(), kAccountAuthoritySignInRequired);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvel::teams_state_frame_test
