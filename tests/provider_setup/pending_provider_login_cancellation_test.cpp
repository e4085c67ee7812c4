#include <gtest/gtest.h>

#include "provider_setup/pending_provider_login_cancellation.h"
#include "providers/oauth_records/oauth_records_test_support.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"

namespace orvel {
namespace {

using testing::OAuthRecordsWorkspace;
using testing::sample_pending;

class CancellationTest : public ::testing::Test {
protected:
    void SetUp() override { ws.sign_in(7); }

    // A login of owner 7 in progress, stored with its state at `revision`.
    ProviderOAuthPendingSecret start_login(std::optional<std::string> previous, std::int64_t owner_in_record = 7) {
        auto pending = sample_pending(owner_in_record, "st-cancel", "openai");
        pending.previous_credential_ref = previous;
        const auto reference = pending_oauth_credential_ref("openai", 7, pending.state);
        if (owner_in_record == 7) {
            EXPECT_TRUE(save_pending_provider_oauth_secret(reference, pending).has_value());
        } else {
            // Only a hand-made older entry can name another owner under this reference.
            EXPECT_TRUE(ws.credentials()
                            .store(kLegacyOAuthPendingService, reference, pending_provider_oauth_secret_to_text(pending))
                            .has_value());
        }
        ProviderState state = default_provider_state_for_owner(7);
        state.provider = "openai";
        state.method = "oauth";
        state.status = "oauth_pending";
        state.credential_ref = reference;
        state.oauth_auth_url = "https://auth.example.test/authorize?state=st-cancel";
        state.state_revision = 3;
        state.updated_at = "2026-01-01T00:00:00Z";
        EXPECT_TRUE(write_provider_state(ws.db(), state).has_value());
        return pending;
    }

    OAuthRecordsWorkspace ws;
};

TEST_F(CancellationTest, NothingPendingAnswersTheSnapshotWithoutAReceipt) {
    auto snapshot = cancel_pending_provider_oauth();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(ws.receipt_count("Cancel Provider Login"), 0);
}

TEST_F(CancellationTest, FirstLoginEndsUnconfiguredWithTheNextRevisionAndNoSecretsLeft) {
    const auto pending = start_login(std::nullopt);
    ASSERT_TRUE(claim_provider_oauth_completion(pending).value());
    ASSERT_TRUE(save_provider_oauth_callback_record(callback_record_for(pending, "http://localhost:1455/auth/callback?code=x",
                                                                        std::nullopt)).has_value());
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), testing::token_credential_ref_of(pending),
                                                     R"({"access_token":"early"})").has_value());

    auto snapshot = cancel_pending_provider_oauth();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    const auto stored = ws.stored(7);
    EXPECT_EQ(stored.status, "not_configured");
    EXPECT_FALSE(stored.configured);
    EXPECT_EQ(stored.owner_account_id, 7);
    EXPECT_EQ(stored.state_revision, 4);
    EXPECT_EQ(stored.credential_ref, std::nullopt);
    EXPECT_EQ(snapshot->provider.status, "not_configured");
    EXPECT_EQ(ws.receipt_count("Cancel Provider Login"), 1);
    auto proof = ws.db().query_scalar<std::string>("SELECT proof FROM receipts WHERE action = 'Cancel Provider Login'");
    EXPECT_EQ(proof.value(), "account_ref=account.7\ncleared=pending transaction, callback record, callback listener, "
                             "temporary token\nraw_secrets_logged=false");
    EXPECT_EQ(ws.sealed_row_count(), 0);
    EXPECT_FALSE(is_provider_oauth_completion_claimed(pending));

    // Repeating the cancellation finds nothing pending.
    EXPECT_TRUE(cancel_pending_provider_oauth().has_value());
    EXPECT_EQ(ws.receipt_count("Cancel Provider Login"), 1);
}

TEST_F(CancellationTest, LoginReplacingAConnectionRestoresIt) {
    const std::string previous = "account:7:provider:openai:oauth-token:old-login";
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), previous, R"({"access_token":"kept"})").has_value());
    start_login(previous);
    ASSERT_TRUE(cancel_pending_provider_oauth().has_value());
    const auto stored = ws.stored(7);
    EXPECT_EQ(stored.status, "oauth_connected");
    EXPECT_TRUE(stored.configured);
    EXPECT_TRUE(stored.assistant_available);
    EXPECT_EQ(stored.credential_ref, previous);
    EXPECT_EQ(stored.oauth_auth_url, std::nullopt);
    EXPECT_EQ(stored.state_revision, 4);
    EXPECT_EQ(load_provider_oauth_token_json(ws.root(), previous).value(), R"({"access_token":"kept"})");
}

TEST_F(CancellationTest, RecordOfAnotherOwnerIsRefusedAndNothingChanges) {
    start_login(std::nullopt, 8);
    const auto before = ws.stored(7);
    EXPECT_EQ(cancel_pending_provider_oauth().error(), "Pending OAuth transaction ownership changed before cancellation.");
    EXPECT_EQ(ws.stored(7), before);
    EXPECT_EQ(ws.receipt_count("Cancel Provider Login"), 0);
}

TEST_F(CancellationTest, PendingWithoutReferenceIsRefused) {
    start_login(std::nullopt);
    ASSERT_TRUE(ws.db().run("UPDATE provider_state SET credential_ref = NULL").has_value());
    EXPECT_EQ(cancel_pending_provider_oauth().error(), "Pending OAuth credential reference is unavailable.");
}

TEST(ProviderStateAfterLoginAbort, RevisionExhaustedIsRefused) {
    ProviderState state = default_provider_state_for_owner(7);
    state.state_revision = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(provider_state_after_login_abort(state, sample_pending(7), 7).error(),
              "provider_state_revision_exhausted: provider state requires explicit repair");
}

}  // namespace
}  // namespace orvel
