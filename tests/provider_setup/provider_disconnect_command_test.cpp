/*
 * Checks that the disconnect command closes an open sign-in window before it disconnects, and that
 * it also works with no window open. The test seeds a pending login directly in the records, opens
 * a window whose cancel hook notes how many disconnects have been recorded, then calls the
 * command. Receipts and the state revision together show which commits ran and in what order.
 */
#include <gtest/gtest.h>

#include "commands/fake_command_shell.h"
#include "provider_setup/pending_provider_login_cancellation.h"
#include "providers/oauth_records/oauth_records_test_support.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"

namespace orvel {
namespace {

TEST(DisconnectProviderCommand, ClosesTheSignInWindowFirstThenDisconnects) {
    testing::OAuthRecordsWorkspace workspace;
    workspace.sign_in(7);
    testing::CommandHarness harness;

    // Seeds a pending login without running the flow. The sealed secret and the state row must
    // carry the same reference, and the row starts at revision 1, from which the later revisions
    // are counted.
    auto pending = testing::sample_pending(7, "cmd-disconnect", "openai");
    const auto reference = testing::pending_credential_ref_of(pending);
    ASSERT_TRUE(save_pending_provider_oauth_secret(reference, pending).has_value());
    ProviderState state = default_provider_state_for_owner(7);
    state.provider = "openai";
    state.method = "oauth";
    state.status = "oauth_pending";
    state.credential_ref = reference;
    state.state_revision = 1;
    ASSERT_TRUE(write_provider_state(workspace.db(), state).has_value());

    // What the window's close handling found: the disconnect had not run yet.
    std::vector<std::int64_t> disconnects_seen_at_close;
    ProviderSignInWindowHooks hooks;
    hooks.classify = [](const std::string&) { return ProviderSignInNavigation{}; };
    hooks.store_callback = [](const std::string&) -> Status { return {}; };
    // Counts first and cancels second, so the number describes the moment of closing. A vector is
    // used so that the number of closes shows as well.
    hooks.cancel_login = [&] {
        disconnects_seen_at_close.push_back(workspace.receipt_count("Disconnect ORVEL Core Provider"));
        (void)cancel_pending_provider_oauth();
    };
    ASSERT_TRUE(harness.shell.open_provider_sign_in_window({"https://auth.example.test/authorize", "openai", hooks})
                    .has_value());

    const auto reply = harness.call("disconnect_provider");
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_FALSE(harness.shell.has_sign_in_window());
    // One entry means the window was cancelled once; its value 0 means no disconnect receipt
    // existed yet.
    EXPECT_EQ(disconnects_seen_at_close, (std::vector<std::int64_t>{0}));
    const auto snapshot = nlohmann::json::parse(reply.json);
    EXPECT_EQ(snapshot["provider"]["status"], "not_configured");
    // Two commits on top of the seeded revision 1: the window's cancel makes it 2 and the
    // disconnect makes it 3.
    EXPECT_EQ(snapshot["provider"]["stateRevision"], 3);
    EXPECT_EQ(workspace.receipt_count("Cancel Provider Login"), 1);
    EXPECT_EQ(workspace.receipt_count("Disconnect ORVEL Core Provider"), 1);
    EXPECT_EQ(workspace.sealed_row_count(), 0);

    // With no window open the disconnect runs as before.
    const auto again = harness.call("disconnect_provider");
    ASSERT_FALSE(again.is_error) << again.json;
    // Nothing is configured any more, yet the disconnect still commits and moves the revision from
    // 3 to 4.
    EXPECT_EQ(nlohmann::json::parse(again.json)["provider"]["stateRevision"], 4);
}

}  // namespace
}  // namespace orvel
