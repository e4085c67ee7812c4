/*
 * Checks that the cancel command ends a pending login, closes its sign-in window and answers the
 * resulting snapshot. The login is seeded directly in the records, and the window's cancel hook
 * calls the same cancellation as the command, so the test also shows that the two together leave
 * just one receipt. Without a signed-in account the command is rejected with the operation's own
 * text.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "commands/fake_command_shell.h"
#include "provider_setup/pending_provider_login_cancellation.h"
#include "providers/oauth_records/oauth_records_test_support.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"

namespace orvel {
namespace {

TEST(CancelProviderOAuthCommand, CancelsTheLoginClosesTheWindowAndAnswersTheSnapshot) {
    testing::OAuthRecordsWorkspace workspace;
    workspace.sign_in(7);
    testing::CommandHarness harness;

    // The pending login is written by hand: first its sealed secret, then a state row at revision
    // 1 that names the same reference. Both are needed for the state to describe a login that can
    // be cancelled.
    auto pending = testing::sample_pending(7, "cmd-cancel", "openai");
    const auto reference = testing::pending_credential_ref_of(pending);
    ASSERT_TRUE(save_pending_provider_oauth_secret(reference, pending).has_value());
    ProviderState state = default_provider_state_for_owner(7);
    state.provider = "openai";
    state.method = "oauth";
    state.status = "oauth_pending";
    state.credential_ref = reference;
    state.state_revision = 1;
    ASSERT_TRUE(write_provider_state(workspace.db(), state).has_value());

    std::atomic<int> window_cancels = 0;
    ProviderSignInWindowHooks hooks;
    hooks.classify = [](const std::string&) { return ProviderSignInNavigation{}; };
    hooks.store_callback = [](const std::string&) -> Status { return {}; };
    // The result is dropped because this second cancel may find no login. The receipt count below
    // shows whether it committed anything.
    hooks.cancel_login = [&] {
        ++window_cancels;
        (void)cancel_pending_provider_oauth();
    };
    // The window must be open before the command runs, or the check that it was closed would prove
    // nothing.
    ASSERT_TRUE(harness.shell.open_provider_sign_in_window({"https://auth.example.test/authorize", "openai", hooks})
                    .has_value());

    const auto reply = harness.call("cancel_provider_oauth");
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto snapshot = nlohmann::json::parse(reply.json);
    EXPECT_EQ(snapshot["provider"]["status"], "not_configured");
    // The seeded state was revision 1, so a single cancellation gives 2.
    EXPECT_EQ(snapshot["provider"]["stateRevision"], 2);
    EXPECT_FALSE(harness.shell.has_sign_in_window());
    // The window's own cancellation found nothing left to cancel.
    EXPECT_EQ(workspace.receipt_count("Cancel Provider Login"), 1);
    // The seeded secret is removed along with the login, not just the state row's mention of it.
    EXPECT_EQ(workspace.sealed_row_count(), 0);
}

// sign_in is left out on purpose: the missing account is what makes the command fail.
TEST(CancelProviderOAuthCommand, ErrorsAreTheOperationsText) {
    testing::OAuthRecordsWorkspace workspace;
    testing::CommandHarness harness;
    EXPECT_EQ(testing::rejection_text(harness.call("cancel_provider_oauth")), kAccountAuthoritySignInRequired);
}

}  // namespace
}  // namespace orvel
