/*
 * Checks how the stored secrets and claims of OAuth logins are cleared when a provider is
 * disconnected or signed in again. The tests build a provider state, plant secrets through the
 * record functions or directly in the fake credential store, run one of three cleanup calls and
 * then inspect what is left. clear_previous_provider_login folds its result into one optional
 * message, while the other two calls return a list of failures. Ownership is the common rule: a
 * secret goes only if its reference belongs to the account named in the state.
 */
#include <gtest/gtest.h>

#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/oauth_records/provider_oauth_credential_cleanup.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/oauth_records/oauth_records_test_support.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"

namespace orvel {
namespace {

using testing::OAuthRecordsWorkspace;
using testing::sample_pending;

// Starts from the owner's defaults and passes the reference on unchecked, so tests can hand in
// missing, blank or foreign ones. Tests of a connected provider overwrite the status afterwards.
ProviderState pending_state(std::int64_t owner, std::optional<std::string> reference) {
    ProviderState state = default_provider_state_for_owner(owner);
    state.provider = "openai";
    state.method = "oauth";
    state.status = "oauth_pending";
    state.credential_ref = std::move(reference);
    return state;
}

// Gives each test a workspace of its own, so the row counts cover only what that test stored.
class OAuthCleanupTest : public ::testing::Test {
protected:
    // A login of owner 5 with all three secrets and a claim.
    ProviderOAuthPendingSecret full_login(const std::string& state) {
        auto pending = sample_pending(5, state, "openai");
        EXPECT_TRUE(save_pending_provider_oauth_secret(testing::pending_credential_ref_of(pending), pending).has_value());
        EXPECT_TRUE(save_provider_oauth_callback_record(callback_record_for(pending, "http://x/cb", std::nullopt))
                        .has_value());
        // The token goes to the credential store, while the pending and callback records become
        // sealed rows. sealed_row_count() therefore sees two of the three secrets.
        EXPECT_TRUE(store_refreshed_provider_oauth_token(ws.root(), testing::token_credential_ref_of(pending),
                                                         R"({"access_token":"a"})").has_value());
        // Must be the first claim for this state, so a state name cannot be reused while its claim
        // is still held.
        EXPECT_TRUE(claim_provider_oauth_completion(pending).value());
        return pending;
    }
    OAuthRecordsWorkspace ws;
};

TEST_F(OAuthCleanupTest, PreviousLoginIsClearedEvenWhenItsRecordIsGone) {
    const auto pending = full_login("prev-1");
    const auto reference = testing::pending_credential_ref_of(pending);
    // An empty optional means that no step failed and there is nothing to tell the user.
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, reference)), std::nullopt);
    EXPECT_EQ(ws.sealed_row_count(), 0);
    EXPECT_FALSE(is_provider_oauth_completion_claimed(pending));

    const auto again = full_login("prev-2");
    // With the pending record deleted, owner, provider and state can only come from the reference
    // text, here account 5, openai and prev-2. The callback row and the claim must still be found
    // from those parts.
    ASSERT_TRUE(delete_pending_provider_oauth_secret(testing::pending_credential_ref_of(again)).has_value());
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, testing::pending_credential_ref_of(again))), std::nullopt);
    EXPECT_EQ(ws.sealed_row_count(), 0);
    EXPECT_FALSE(is_provider_oauth_completion_claimed(again));
}

// Each input breaks one precondition and must get its own message. A blank reference counts as
// missing, an owner of 0 is refused even though the reference itself names owner 5, and a
// reference that ends right after the last colon has no state to look up.
TEST_F(OAuthCleanupTest, PreviousLoginMessagesWithoutAUsableReferenceOrOwner) {
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, std::nullopt)),
              "Pending OAuth credential reference is missing.");
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, " ")), "Pending OAuth credential reference is missing.");
    EXPECT_EQ(clear_previous_provider_login(pending_state(0, "account:5:provider:openai:oauth-pending:s")),
              "Pending OAuth transaction has no exact account owner.");
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, "account:5:provider:openai:oauth-pending:")),
              "Pending OAuth credential reference has no transaction state.");
    // Not scoped to owner 5: the load failure is what remains.
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, "legacy-ref")),
              "OAuth credential reference is not a valid account-bound provider secret.");
}

TEST_F(OAuthCleanupTest, PendingRecordOfAnotherOwnersReferenceIsNotDeleted) {
    // An older entry under owner 9's reference whose content names owner 5.
    const std::string reference = "account:9:provider:openai:oauth-pending:foreign";
    // Planted in the credential store, because the reference names owner 9 while the content names
    // owner 5, a pair that has to be told apart during cleanup.
    ASSERT_TRUE(ws.credentials()
                    .store(kLegacyOAuthPendingService, reference,
                           pending_provider_oauth_secret_to_text(sample_pending(5, "foreign", "openai")))
                    .has_value());
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, reference)),
              "ORVEL could not clear the previous provider login in 1 step(s). Disconnect the provider, then try again.");
    // Revision 1 shows that the older entry was moved into a sealed row while it was being loaded,
    // and that this row then survived the refused cleanup.
    EXPECT_EQ(ws.sealed_revision(reference), 1);
}

TEST_F(OAuthCleanupTest, FailedStepsAreCountedInOneMessage) {
    const auto pending = full_login("prev-3");
    // Aborts any row deletion, which fails the pending and the callback step. Together with the
    // refused token removal below that makes the 3 in the message.
    ASSERT_TRUE(ws.db().execute("CREATE TRIGGER refuse BEFORE DELETE ON provider_oauth_sealed_secrets "
                                "BEGIN SELECT RAISE(ABORT, 'locked'); END").has_value());
    // The token has no row to refuse: its credential-store entry refuses instead.
    ws.credentials().inject_failure(platform::CredentialOperation::remove,
                                    {platform::CredentialErrorKind::delete_failed, "busy"});
    EXPECT_EQ(clear_previous_provider_login(pending_state(5, testing::pending_credential_ref_of(pending))),
              "ORVEL could not clear the previous provider login in 3 step(s). Disconnect the provider, then try again.");
}

// The owner is valid but there is no reference to take a state from. Cleanup must report that
// once, without adding further messages for the secrets it could not look up.
TEST_F(OAuthCleanupTest, PendingStateWithoutReferenceYieldsExactlyOneFailure) {
    EXPECT_EQ(clear_provider_oauth_credentials(pending_state(5, std::nullopt)),
              std::vector<std::string>{
                  "Provider cleanup refused to stop listeners without an exact account owner and OAuth state"});
}

TEST_F(OAuthCleanupTest, RecordOfAnotherOwnerIsNotUsedButTheReferencesLoginIsCleared) {
    auto pending = full_login("mixed");
    auto foreign = pending;
    // Only the content names owner 6; the reference and the provider state both stay with owner 5.
    foreign.owner_account_id = 6;
    // An older entry under owner 5's reference that names owner 6.
    const auto reference = testing::pending_credential_ref_of(pending);
    // Removes the valid record first, so the only pending record left under this reference is the
    // one naming owner 6.
    ASSERT_TRUE(delete_pending_provider_oauth_secret(reference).has_value());
    ASSERT_TRUE(ws.credentials()
                    .store(kLegacyOAuthPendingService, reference, pending_provider_oauth_secret_to_text(foreign))
                    .has_value());
    // The mismatch is reported, but cleanup carries on with the owner and state from the
    // reference. That is why the rows are gone and owner 5's claim is free although a failure was
    // returned.
    const auto failures = clear_provider_oauth_credentials(pending_state(5, reference));
    EXPECT_EQ(failures, std::vector<std::string>{"Provider cleanup refused an OAuth transaction with mismatched account "
                                                 "ownership"});
    EXPECT_EQ(ws.sealed_row_count(), 0);
    EXPECT_FALSE(is_provider_oauth_completion_claimed(pending));
}

TEST_F(OAuthCleanupTest, ConnectedTokenIsDeletedOnlyWhenScoped) {
    ProviderState connected = pending_state(5, "account:5:provider:openai:oauth-token:t");
    connected.status = "oauth_connected";
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), *connected.credential_ref, R"({"access_token":"a"})")
                    .has_value());
    EXPECT_TRUE(clear_provider_oauth_credentials(connected).empty());
    EXPECT_EQ(ws.sealed_row_count(), 0);
    // Only the owner in the reference changes, from 5 to 9, while the state still says 5. The
    // refusal therefore comes from comparing the two owners, not from a malformed reference.
    connected.credential_ref = "account:9:provider:openai:oauth-token:t";
    EXPECT_EQ(clear_provider_oauth_credentials(connected),
              std::vector<std::string>{"Legacy OAuth credential cleanup requires explicit repair because account "
                                       "ownership cannot be proven"});
}

TEST_F(OAuthCleanupTest, PurgeRemovesEarlierLoginsOfTheOwnerAndProviderOnly) {
    full_login("old-1");
    full_login("old-2");
    auto other_provider = sample_pending(5, "keep", "anthropic");
    ASSERT_TRUE(save_pending_provider_oauth_secret(testing::pending_credential_ref_of(other_provider), other_provider).has_value());
    // Replaces the token of old-1 directly in the store. The state below refers to old-2, so this
    // one can only be found through the rows of the earlier login.
    ASSERT_TRUE(ws.credentials().store(kProviderOAuthTokenService, "account:5:provider:openai:oauth-token:old-1", "{}")
                    .has_value());
    ProviderState connected = pending_state(5, "account:5:provider:openai:oauth-token:old-2");
    connected.status = "oauth_connected";
    bool cleared = false;
    // Stands in for the cleanup driven by the provider state. It deletes nothing, so what
    // disappears is the work of the purge itself, and its messages must come back in the purge's
    // result.
    const auto failures = purge_sealed_provider_oauth_rows(ws.root(), connected, [&] {
        cleared = true;
        return std::vector<std::string>{"from the state"};
    });
    EXPECT_TRUE(cleared);
    EXPECT_EQ(failures, std::vector<std::string>{"from the state"});
    // Two openai logins with two rows each plus one anthropic row make five; the purge takes four
    // and leaves one.
    EXPECT_EQ(ws.sealed_row_count(), 1);
    // Both earlier logins' tokens go with their rows; the other provider's login stays.
    EXPECT_FALSE(ws.credentials().contains(kProviderOAuthTokenService, "account:5:provider:openai:oauth-token:old-1"));
    EXPECT_FALSE(ws.credentials().contains(kProviderOAuthTokenService, "account:5:provider:openai:oauth-token:old-2"));

    // Without a valid owner the purge must select no rows at all. It reports no failure either,
    // and the callback may be left out.
    connected.owner_account_id = 0;
    EXPECT_TRUE(purge_sealed_provider_oauth_rows(ws.root(), connected).empty());
    EXPECT_EQ(ws.sealed_row_count(), 1);
}

TEST_F(OAuthCleanupTest, PurgeReportsAnUnknownKindAndJoinsBothDeletionFailures) {
    const auto pending = full_login("k");
    // A token an earlier build sealed, beside the one in the credential store.
    ASSERT_TRUE(write_sealed_provider_oauth_secret(ws.root(), 5, testing::token_credential_ref_of(pending), kOAuthTokenSegment,
                                                   R"({"access_token":"a"})", open_provider_oauth_cipher(5).value())
                    .has_value());
    // Lets SQLite accept the made-up kind in the next statement, which a check constraint on the
    // column would otherwise reject.
    ASSERT_TRUE(ws.db().execute("PRAGMA ignore_check_constraints = ON").has_value());
    ASSERT_TRUE(ws.db().run("UPDATE provider_oauth_sealed_secrets SET secret_kind = 'mystery' WHERE secret_kind = "
                            "'callback'").has_value());
    // Refuses only token rows, so the other rows can still be deleted while the token fails in
    // both places.
    ASSERT_TRUE(ws.db().execute("CREATE TRIGGER refuse BEFORE DELETE ON provider_oauth_sealed_secrets "
                                "WHEN old.secret_kind = 'token' BEGIN SELECT RAISE(ABORT, 'locked'); END").has_value());
    ws.credentials().inject_failure(platform::CredentialOperation::remove,
                                    {platform::CredentialErrorKind::delete_failed, "busy"});
    ProviderState connected = pending_state(5, std::nullopt);
    connected.status = "oauth_connected";
    const auto failures = purge_sealed_provider_oauth_rows(ws.root(), connected);
    ASSERT_EQ(failures.size(), 3u) << ::testing::PrintToString(failures);
    // Searched for instead of compared by position, so the order in which the purge visits the
    // rows does not matter.
    EXPECT_NE(std::find(failures.begin(), failures.end(), "Unsupported encrypted provider secret kind."), failures.end());
    // Both failures of the one token share a single entry: first the database's "locked", then the
    // credential store's "busy". Reporting only the first would hide that the second copy is still
    // there too.
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        "Unable to delete encrypted OAuth storage: locked Legacy cleanup also failed: Unable to delete "
                        "legacy OAuth secret from OS credential store: busy"),
              failures.end());
}

}  // namespace
}  // namespace orvel
