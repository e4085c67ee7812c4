#include <gtest/gtest.h>

#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/cleanup_test_support.h"
#include "account/session_cleanup/crash_points.h"
#include "account/session_cleanup/file_credential_store.h"
#include "account/session_cleanup/start_up_reconcile.h"
#include "fixtures/fake_account_service.h"
#include "platform/process.h"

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

void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.name; }

// The child shares the workspace, the staging folder and a credential store kept in a
// folder; the parent then restarts as the setup would: reconcile, then worker passes.
class SessionCleanupCrash : public ::testing::TestWithParam<CrashCase> {
protected:
    CleanupWorkspace ws;
    std::filesystem::path credentials = ws.root() / "credentials";
    platform::ScopedCredentialStoreForTesting store{std::make_shared<FileCredentialStore>(credentials)};
    FakeAccountService service;
    ScopedEnvironment url{"ORVEL_ACCOUNT_SERVICE_URL", service.base_url()};

    void run_child(const ChildStep& step) {
        platform::ProcessSpec spec;
        spec.argv = {ORVEL_SESSION_CLEANUP_CHILD, step.mode};
        if (step.mode == "sign-in") spec.argv.insert(spec.argv.end(), {"eight@example.test", "pw-8"});
        spec.environment = {{"ORVEL_TEST_CREDENTIAL_DIR", credentials.string()},
                            {kCrashPointVariable, step.crash_at.empty() ? std::nullopt
                                                                        : std::optional<std::string>(step.crash_at)}};
        spec.timeout = std::chrono::seconds(60);
        auto result = platform::run_process(spec);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, step.crash_at.empty() ? 0 : kCrashPointExitCode)
            << step.mode << " " << step.crash_at << ": " << result->standard_error;
    }
};

TEST_P(SessionCleanupCrash, EverySessionIsKeptOrRevokedAfterTheRestart) {
    service.add_account({7, "seven@example.test", "pw-7", "seven"});
    service.add_account({8, "eight@example.test", "pw-8", "eight"});
    const FakeSession first = service.issue_session(7);
    AccountSessionSecret signed_in = cleanup_session(7, first.access_token);
    signed_in.refresh_token = first.refresh_token;
    ASSERT_TRUE(store_account_session_secret(signed_in));
    ws.sign_in(7);

    for (const auto& step : GetParam().steps) run_child(step);

    // The restart.
    EXPECT_TRUE(reconcile_account_session_cleanup(ws.root()).empty());
    for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(run_account_session_cleanup_worker(ws.root()).empty());

    const auto state = read_account_state(ws.db()).value();
    const auto local = load_account_session_secret_if_present().value();
    ASSERT_TRUE(state.signed_in);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->account_id, *state.account_id);
    const auto live = service.live_sessions();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].access_token, local->access_token);
    EXPECT_EQ(ws.db().query_scalar<std::int64_t>(
                     "SELECT count(*) FROM account_session_cleanup_status WHERE status != 'cleaned'"),
              0);
    for (std::uint32_t slot = 0; slot < ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS; ++slot)
        EXPECT_EQ(read_cleanup_staging_slot(slot).value(), std::nullopt) << slot;
}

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
