/*
 * Pins down the order in which run_teams_state_operation works: the set-up callback runs on the
 * workspace root, the signed-in account is resolved, the operation runs with the database and that
 * account, and the account is checked again before a result is returned. The fixture tests pass
 * lambdas for the operation, some of which change the account while it runs, and tell the stages
 * apart by the error text. The last test starts from a folder no fixture has prepared and goes
 * through the commands.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "account/account_authority.h"
#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "fixtures/temp_folder.h"
#include "snapshot/initialize_workspace.h"
#include "teams/teams_state_access.h"
#include "teams/teams_state_store.h"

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
    // Declared outside the operation on purpose: the destructor of a future from std::async waits
    // for its task. Inside the lambda it would wait for a lock that is released only after the
    // lambda returns, and the test would hang.
    std::future<bool> transition;
    auto result =
        run_teams_state_operation(set_up_workspace, [&](WorkspaceDatabase&, const AccountAuthority& authority) -> Result<TeamsState> {
            EXPECT_EQ(authority.active_account_ref, "account.5");
            // The async policy forces a second thread. A deferred task would not start, and
            // wait_for would report deferred instead of timeout.
            transition = std::async(std::launch::async, [] { return lock_account_authority_transition().has_value(); });
            EXPECT_EQ(transition.wait_for(200ms), std::future_status::timeout);
            return TeamsState{};
        });
    ASSERT_TRUE(result.has_value()) << result.error();
    // Returns once the frame has let go of the lock, which shows that the waiting side gets it and
    // not just that it was blocked.
    EXPECT_TRUE(transition.get());
}

// An account change during the operation is reported in place of its result, an
// error included.
TEST_F(TeamsStateFrame, TheFinalCheckRunsOnErrorResultsToo) {
    workspace.sign_in(5);
    // Both rounds expect the same error: the changed account hides a success and also replaces
    // "the operation failed".
    for (const bool operation_fails : {true, false}) {
        auto result = run_teams_state_operation(set_up_workspace, [&](WorkspaceDatabase&, const AccountAuthority&) -> Result<TeamsState> {
            workspace.sign_in(6);
            if (operation_fails) return fail("the operation failed");
            return TeamsState{};
        });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kAccountAuthorityChangedRetry) << operation_fails;
        // Back to the first account, so that the next round again begins under 5 and changes to 6.
        workspace.sign_in(5);
    }
    // What the operation stored before the change stays stored.
    auto stored = run_teams_state_operation(
        set_up_workspace, [&](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
            // The write comes before the account change, so it goes to account.5 even though the
            // call as a whole reports an error.
            auto result = store_teams_state(database, authority.active_account_ref, TeamsState{});
            workspace.sign_in(6);
            return result;
        });
    EXPECT_EQ(stored.error(), kAccountAuthorityChangedRetry);
    EXPECT_EQ(workspace.db()
                  .query_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_state WHERE owner_account_ref = 'account.5'")
                  .value(),
              1);
    workspace.sign_in(5);

    // The counterpart with no account change: the operation's own error comes through untouched.
    auto unchanged = run_teams_state_operation(
        set_up_workspace, [](WorkspaceDatabase&, const AccountAuthority&) -> Result<TeamsState> { return fail("the operation failed"); });
    EXPECT_EQ(unchanged.error(), "the operation failed");
}

TEST_F(TeamsStateFrame, NobodySignedInRunsNothing) {
    // The error alone would not prove that the operation was skipped, so a flag records whether it
    // ran.
    bool ran = false;
    auto result = run_teams_state_operation(set_up_workspace, [&](WorkspaceDatabase&, const AccountAuthority&) -> Result<TeamsState> {
        ran = true;
        return TeamsState{};
    });
    EXPECT_EQ(result.error(), kAccountAuthoritySignInRequired);
    EXPECT_FALSE(ran);
}

// The set-up runs for the resolved root before anything of the account is read;
// its failure is the operation's result and nothing else runs.
TEST_F(TeamsStateFrame, TheWorkspaceIsSetUpFirstAndItsFailureEndsTheCall) {
    workspace.sign_in(5);
    std::vector<std::filesystem::path> set_up_roots;
    bool ran = false;
    const auto operation = [&](WorkspaceDatabase&, const AccountAuthority&) -> Result<TeamsState> {
        // Checked from inside the operation, where a recorded root proves that the set-up had
        // already run.
        EXPECT_EQ(set_up_roots.size(), 1u);
        ran = true;
        return TeamsState{};
    };
    auto result = run_teams_state_operation(
        [&](const std::filesystem::path& root) -> Status {
            set_up_roots.push_back(root);
            return {};
        },
        operation);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(ran);
    ASSERT_EQ(set_up_roots.size(), 1u);
    // Compares the folders themselves and not their spelling, since one folder can be reached by
    // different paths.
    EXPECT_TRUE(std::filesystem::equivalent(set_up_roots[0], workspace.root()));

    // The first call left the flag true; without the reset the last check could not tell whether
    // the operation ran again.
    ran = false;
    result = run_teams_state_operation([](const std::filesystem::path&) -> Status { return fail("no folders here"); },
                                       operation);
    EXPECT_EQ(result.error(), "no folders here");
    EXPECT_FALSE(ran);
}

// The commands hand the frame the real set-up: on a root nothing has touched yet
// the first Teams call brings the workspace up, then finds nobody signed in and
// creates none of its own tables.
TEST(TeamsStateFrameCommands, AFirstCallOnAFreshRootSetsTheWorkspaceUp) {
    testing::TempFolder folder("orvel-teams-fresh");
    // A folder below the temporary one that does not exist yet, so the workspace has to be created
    // by the first call.
    const auto root = folder.path() / "workspace";
    testing::ScopedEnvironment root_variable("ORVEL_OS_WORKSPACE_ROOT", root.string());
    set_active_user_profile_id_for_testing(std::nullopt);
    // Keeps credentials in memory, so the result does not depend on what the machine's own store
    // holds.
    platform::ScopedCredentialStoreForTesting credentials(std::make_shared<platform::MemoryCredentialStore>());
    testing::CommandHarness harness;
    EXPECT_EQ(testing::rejection_text(harness.call("read_teams_state")), kAccountAuthoritySignInRequired);
    ASSERT_TRUE(std::filesystem::exists(root / "system" / "orvel.db"));
    // The document itself is well formed, so the refusal is about the missing sign-in and not
    // about the arguments.
    EXPECT_EQ(testing::rejection_text(harness.call("save_teams_state", R"({"state":{"schemaVersion":1,"teams":[]}})")),
              kAccountAuthoritySignInRequired);
    EXPECT_EQ(is_host_dispatch_acknowledged(set_up_workspace, std::nullopt).error(), kAccountAuthoritySignInRequired);
    auto database = open_workspace_db(root);
    ASSERT_TRUE(database.has_value()) << database.error();
    // Looks the names up in SQLite's own catalogue, because counting rows in a table that was
    // never created would be an error.
    for (const auto* table : {"teams_state", "teams_schema_migrations"})
        EXPECT_EQ(database->query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", table).value(),
                  0)
            << table;
}

}  // namespace
}  // namespace orvel::teams_state_frame_test
