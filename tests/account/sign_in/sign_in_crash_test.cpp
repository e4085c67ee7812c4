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

struct SignInCrash {
    std::string name;
    std::string crash_at;           // empty: the sign-in runs to its end
    bool previously_signed_in = true;  // as account 7, before the child signs in as 8
};

void PrintTo(const SignInCrash& crash, std::ostream* out) { *out << crash.name; }

// The child signs in through the dispatcher and stops at the checkpoint; the parent
// then restarts as the setup would (reconcile, then worker passes). Every session the
// service issued must then be either the active one or revoked.
class SignInCrashTest : public ::testing::TestWithParam<SignInCrash> {
protected:
    CleanupWorkspace ws;
    std::filesystem::path credentials = ws.root() / "credentials";
    platform::ScopedCredentialStoreForTesting store{std::make_shared<FileCredentialStore>(credentials)};
    FakeAccountService service;
    ScopedEnvironment url{"ORVEL_ACCOUNT_SERVICE_URL", service.base_url()};

    void sign_in_in_child(const std::string& crash_at) {
        platform::ProcessSpec spec;
        spec.argv = {ORVEL_SIGN_IN_CHILD, "sign-in", "eight@example.test", "pw-8"};
        spec.environment = {{"ORVEL_TEST_CREDENTIAL_DIR", credentials.string()},
                            {kCrashPointVariable,
                             crash_at.empty() ? std::nullopt : std::optional<std::string>(crash_at)}};
        spec.timeout = std::chrono::seconds(60);
        auto result = platform::run_process(spec);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, crash_at.empty() ? 0 : kCrashPointExitCode)
            << crash_at << ": " << result->standard_output << result->standard_error;
    }
};

TEST_P(SignInCrashTest, NoServerSessionLeaksAcrossTheRestart) {
    service.add_account({7, "seven@example.test", "pw-7", "seven"});
    service.add_account({8, "eight@example.test", "pw-8", "eight"});
    if (GetParam().previously_signed_in) {
        const FakeSession first = service.issue_session(7);
        AccountSessionSecret signed_in = cleanup_session(7, first.access_token);
        signed_in.refresh_token = first.refresh_token;
        ASSERT_TRUE(store_account_session_secret(signed_in));
        ws.sign_in(7);
    }

    sign_in_in_child(GetParam().crash_at);

    // The restart.
    EXPECT_TRUE(reconcile_account_session_cleanup(ws.root()).empty());
    for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(run_account_session_cleanup_worker(ws.root()).empty());

    const auto state = read_account_state(ws.db()).value();
    const auto local = load_account_session_secret_if_present().value();
    for (const auto& session : service.sessions()) {
        const bool active = state.signed_in && local && local->access_token == session.access_token &&
                            state.account_id == session.account_id;
        EXPECT_TRUE(active || session.revoked) << session.session_id << " of account " << session.account_id;
    }
    EXPECT_LE(service.live_sessions().size(), 1u);
    EXPECT_EQ(state.signed_in, local.has_value());
    EXPECT_EQ(ws.db().query_scalar<std::int64_t>(
                     "SELECT count(*) FROM account_session_cleanup_status WHERE status != 'cleaned'"),
              0);
    for (std::uint32_t slot = 0; slot < ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS; ++slot)
        EXPECT_EQ(read_cleanup_staging_slot(slot).value(), std::nullopt) << slot;
}

INSTANTIATE_TEST_SUITE_P(
    CrashPoints, SignInCrashTest,
    ::testing::Values(SignInCrash{"completed", ""}, SignInCrash{"after_escrow", "sign_in_after_escrow"},
                      SignInCrash{"first_after_escrow", "sign_in_after_escrow", false},
                      SignInCrash{"prepare_row_committed", "cleanup_prepare_row_committed"},
                      SignInCrash{"after_local_session_stored", "sign_in_after_local_session_stored"},
                      SignInCrash{"first_after_local_session_stored", "sign_in_after_local_session_stored", false},
                      SignInCrash{"before_commit", "sign_in_before_commit"},
                      SignInCrash{"after_commit", "sign_in_after_commit"},
                      SignInCrash{"first_after_commit", "sign_in_after_commit", false}),
    [](const ::testing::TestParamInfo<SignInCrash>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::testing
