#include <gtest/gtest.h>

#include "account/session_cleanup/crash_test_support.h"
#include "test_paths.h"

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
class SignInCrashTest : public ChildCrashTest<SignInCrash> {
protected:
    void sign_in_in_child(const std::string& crash_at) {
        auto result = run_child_process({ORVEL_SIGN_IN_CHILD, "sign-in", "eight@example.test", "pw-8"}, crash_at);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, crash_at.empty() ? 0 : kCrashPointExitCode)
            << crash_at << ": " << result->standard_output << result->standard_error;
    }
};

TEST_P(SignInCrashTest, NoServerSessionLeaksAcrossTheRestart) {
    add_accounts();
    if (GetParam().previously_signed_in) {
        ASSERT_NO_FATAL_FAILURE(sign_in_seven());
    }

    sign_in_in_child(GetParam().crash_at);

    restart();

    const auto state = read_account_state(ws.db()).value();
    const auto local = load_account_session_secret_if_present().value();
    for (const auto& session : service.sessions()) {
        const bool active = state.signed_in && local && local->access_token == session.access_token &&
                            state.account_id == session.account_id;
        EXPECT_TRUE(active || session.revoked) << session.session_id << " of account " << session.account_id;
    }
    EXPECT_LE(service.live_sessions().size(), 1u);
    EXPECT_EQ(state.signed_in, local.has_value());
    expect_cleanup_settled();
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
