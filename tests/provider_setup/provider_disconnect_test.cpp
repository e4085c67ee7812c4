/*
 * Exercises disconnect_provider and the cleanup records beneath it without going through the
 * command layer. A disconnect stages a cleanup row for the credential, commits the not_configured
 * state, purges the secret and then records the outcome, so a purge failure is reported after the
 * provider is already disconnected. A reference that is not bound to the owner has to stop the
 * operation before that commit. The last test calls the staging and outcome functions directly to
 * pin the order they require.
 */
#include <gtest/gtest.h>

#include "provider_setup/provider_disconnect.h"
#include "provider_setup/provider_setup.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_test_workspace.h"

namespace orvel {
namespace {

using testing::ProviderWorkspace;

// Saves an API key for the signed-in account and returns the reference it was stored under, which
// the tests use to look up the secret and its cleanup row. The callers sign in first; value() and
// the dereference rely on the save having succeeded.
std::string save_key(const std::string& provider, const std::string& key) {
    ProviderInput input;
    input.provider = provider;
    input.method = "api_key";
    input.api_key = key;
    return *save_provider_setup(input).value().provider.credential_ref;
}

// The save is revision 1, so the two disconnects give 2 and 3: disconnecting an empty provider is
// a commit too, not an error.
TEST(DisconnectProvider, RemovesTheKeyAndTwiceCommitsTwice) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    const auto reference = save_key("xAI", "xai-secret-key");
    auto first = disconnect_provider();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->provider.status, "not_configured");
    EXPECT_EQ(first->provider.state_revision, 2);
    EXPECT_EQ(first->provider.owner_account_id, 7);
    EXPECT_FALSE(workspace.has_secret(reference));
    EXPECT_EQ(workspace.cleanup_status(7, reference), "cleaned/account_scoped_cleanup_complete");

    auto second = disconnect_provider();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->provider.state_revision, 3);
    // Ordered by rowid, which follows insertion here. The first receipt names the provider that
    // was removed; the second has none left to name and uses the general label.
    auto targets = workspace.db().query_all(
        "SELECT target FROM receipts WHERE action = 'Disconnect ORVEL Core Provider' ORDER BY rowid",
        [](const db::Statement& r) { return r.column_text(0); });
    EXPECT_EQ(targets.value(), (std::vector<std::string>{"xAI", "ORVEL Core provider"}));
    // The second disconnect had no credential to clean, so it adds no row beside the one for the
    // xAI key.
    EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT count(*) FROM provider_cleanup_status").value(), 1);
}

TEST(DisconnectProvider, AFailedPurgeStepIsRecordedAsCleanupFailed) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    const auto reference = save_key("OpenRouter", "sk-or-key");
    // Makes the credential store refuse the removal, so the purge fails while the database work
    // still goes through.
    workspace.credentials().inject_failure(platform::CredentialOperation::remove,
                                           {platform::CredentialErrorKind::delete_failed, "keyring locked"});
    auto result = disconnect_provider();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Provider is disconnected, but 1 account-scoped credential cleanup step(s) need attention.");
    // The error does not undo the disconnect. The state is already committed, the cleanup row
    // keeps the count of failed steps, and the secret is still in the store.
    EXPECT_EQ(workspace.stored(7).status, "not_configured");
    EXPECT_EQ(workspace.cleanup_status(7, reference), "cleanup_failed/account_scoped_cleanup_failed_steps=1");
    EXPECT_TRUE(workspace.has_secret(reference));
}

TEST(DisconnectProvider, AReferenceNotBoundToTheOwnerStopsBeforeTheCommit) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto state = default_provider_state_for_owner(7);
    state.provider = "OpenAI";
    state.method = "api_key";
    state.status = "stored_unverified";
    // The state belongs to account 7 but the reference names account 8, so purging it would delete
    // another account's key.
    state.credential_ref = "account:8:provider:openai:secret-1";
    state.state_revision = 3;
    ASSERT_TRUE(write_provider_state(workspace.db(), state));
    // Stored for real, so that the last check can tell a secret left alone from one that was never
    // there.
    ASSERT_TRUE(workspace.credentials().store(kProviderSecretService, *state.credential_ref, "other-account-key"));
    EXPECT_EQ(disconnect_provider().error(),
              "provider_cleanup_authority_invalid: credential reference is not account-bound");
    // Compares the whole state, revision 3 included: the refusal comes before anything is written.
    EXPECT_EQ(workspace.stored(7), state);
    EXPECT_TRUE(workspace.has_secret(*state.credential_ref));
}

// Works on the database and a hand-made state alone, with no sign-in. The last argument of
// record_provider_cleanup_outcome is the number of failed steps, so 2 is recorded as
// cleanup_failed with steps=2.
TEST(ProviderCleanup, OutcomeNeedsAStagedRowAndStagingAgainResetsIt) {
    ProviderWorkspace workspace;
    auto state = default_provider_state_for_owner(7);
    state.provider = "OpenAI";
    state.method = "api_key";
    state.credential_ref = "account:7:provider:openai:secret-abc";
    EXPECT_EQ(record_provider_cleanup_outcome(workspace.db(), state, 0).error(),
              "provider_cleanup_not_staged: cleanup outcome requires a pending production record");
    ASSERT_TRUE(stage_provider_cleanup(workspace.db(), state));
    ASSERT_TRUE(record_provider_cleanup_outcome(workspace.db(), state, 2));
    EXPECT_EQ(workspace.cleanup_status(7, *state.credential_ref),
              "cleanup_failed/account_scoped_cleanup_failed_steps=2");
    // Staging the same reference again puts its row back to pending, so an earlier failure does
    // not stand as the result of the new attempt.
    ASSERT_TRUE(stage_provider_cleanup(workspace.db(), state));
    EXPECT_EQ(workspace.cleanup_status(7, *state.credential_ref), "pending/account_scoped_cleanup_queued");

    // A reference without the account prefix does not say whose key it is. The purge leaves such a
    // key to explicit repair and returns that as a problem in its list.
    auto legacy = state;
    legacy.credential_ref = "openai-api-key";
    EXPECT_EQ(clear_provider_credentials(legacy),
              (std::vector<std::string>{"Legacy API credential cleanup requires explicit repair because account "
                                        "ownership cannot be proven"}));
    // Owner 0 stands for no account here, and a cleanup row cannot be staged without one.
    auto ownerless = state;
    ownerless.owner_account_id = 0;
    EXPECT_EQ(stage_provider_cleanup(workspace.db(), ownerless).error(),
              "provider_cleanup_authority_invalid: exact account owner required");
}

}  // namespace
}  // namespace orvel
