/*
 * Stops a child process at named checkpoints of a sign-in, a worker pass or a reconcile, then
 * restarts in the parent and checks that server and local state agree. Each case is a list of
 * child steps run in order against the same workspace and credential store. The parent's checks
 * are the same for every case, wherever the child stopped.
 */
#include <gtest/gtest.h>

#include "account/session_cleanup/crash_test_support.h"
#include "test_paths.h"

namespace orvel::testing {
namespace {

struct ChildStep {
    std::string mode;       // "sign-in", "worker" or "reconcile"
    std::string crash_at;   // empty: runs to its end
};

struct CrashCase {
    std::string name;
    std::vector<ChildStep> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.name; }

// The child shares the workspace, the staging folder and a credential store kept in a
// folder; the parent then restarts as the setup would: reconcile, then worker passes.
class SessionCleanupCrash : public ChildCrashTest<CrashCase> {
protected:
    void run_child(const ChildStep& step) {
        std::vector<std::string> argv{ORVEL_SESSION_CLEANUP_CHILD, step.mode};
        if (step.mode == "sign-in") argv.insert(argv.end(), {"eight@example.test", "pw-8"});
        auto result = run_child_process(std::move(argv), step.crash_at);
        ASSERT_TRUE(result.has_value()) << result.error();
        // A step with a checkpoint must end with the crash code, so a misspelt or unreached
        // checkpoint, which would let the child finish with 0, fails here.
        EXPECT_EQ(result->exit_code, step.crash_at.empty() ? 0 : kCrashPointExitCode)
            << step.mode << " " << step.crash_at << ": " << result->standard_error;
    }
};

TEST_P(SessionCleanupCrash, EverySessionIsKeptOrRevokedAfterTheRestart) {
    add_accounts();
    ASSERT_NO_FATAL_FAILURE(sign_in_seven());

    // Later steps start from what the stopped one left behind.
    for (const auto& step : GetParam().steps) run_child(step);

    restart();

    const auto state = read_account_state(ws.db()).value();
    const auto local = load_account_session_secret_if_present().value();
    ASSERT_TRUE(state.signed_in);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->account_id, *state.account_id);
    // Whichever of the two sign-ins wins, one session may stay live on the server, and it must be
    // the one stored locally.
    const auto live = service.live_sessions();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].access_token, local->access_token);
    expect_cleanup_settled();
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    CrashPoints, SessionCleanupCrash,
    ::testing::Values(CrashCase{"completed", {{"sign-in", ""}}},
                      CrashCase{"after_escrow", {{"sign-in", "sign_in_after_escrow"}}},
                      CrashCase{"prepare_row_committed", {{"sign-in", "cleanup_prepare_row_committed"}}},
                      CrashCase{"after_prepare", {{"sign-in", "sign_in_after_prepare"}}},
                      CrashCase{"after_local_session_stored", {{"sign-in", "sign_in_after_local_session_stored"}}},
                      CrashCase{"before_commit", {{"sign-in", "sign_in_before_commit"}}},
                      CrashCase{"after_commit", {{"sign-in", "sign_in_after_commit"}}},
                      CrashCase{"worker_after_server_revocation",
                                {{"sign-in", ""}, {"worker", "cleanup_retry_after_server_revocation"}}},
                      CrashCase{"reconcile_after_staging_displaced",
                                {{"sign-in", "sign_in_after_local_session_stored"},
                                 {"reconcile", "staged_queue_after_stage"}}},
                      CrashCase{"reconcile_after_queueing_displaced",
                                {{"sign-in", "sign_in_before_commit"}, {"reconcile", "staged_queue_after_queue"}}}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::testing
