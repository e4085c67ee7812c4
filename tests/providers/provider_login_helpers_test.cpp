/*
 * Covers the helpers around a provider login: wording its failures, normalising key names,
 * checking that a connected token can be read, and discarding a pending login. The later tests
 * share a workspace whose database and credential store hold the state under test. Discarding
 * depends on a previously read state, so those steps run in order: store, read, claim, discard.
 */
#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_login_helpers.h"

namespace orvel {
namespace {

TEST(ProviderLoginHelpers, DescribesLoginFailures) {
    struct Case {
        std::string_view error;
        std::string_view shown;
    };
    // Expiry wins when both known phrases occur. Matching is case-sensitive, so "Transaction
    // Expired" just gets the general advice appended, and an empty error leaves that advice with
    // its leading space.
    const Case cases[] = {
        {"OAuth transaction expired; OAuth callback port busy", "Provider login expired. Start a new login to continue."},
        {"OAuth callback port 1455 is in use", "OAuth callback port 1455 is in use"},
        {"Transaction Expired", "Transaction Expired Start a new provider login."},
        {"", " Start a new provider login."},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_provider_login_failure(c.error), c.shown) << c.error;
}

TEST(ProviderLoginHelpers, SnakeKeyCharactersCountCharactersNotBytes) {
    std::string out = "x:";
    // Text is appended after what out already holds. The space and "é" give one underscore each,
    // although "é" takes two bytes in UTF-8.
    append_snake_key_chars("Refresh-Token é", out);
    EXPECT_EQ(out, "x:refresh_token__");
    out.clear();
    append_snake_key_chars("API_Key9 日本", out);
    EXPECT_EQ(out, "api_key9___");
}

TEST(ProviderLoginHelpers, FixedTexts) {
    EXPECT_EQ(provider_cleanup_receipt_commit_error("database is locked"),
              "Unable to commit provider cleanup receipt: database is locked");
    // The keyring's own text is replaced by a fixed code here, unlike the receipt error above,
    // which keeps its cause.
    EXPECT_EQ(map_sign_in_candidate_delete_error(std::string("keyring says no")),
              "account_sign_in_candidate_local_session_delete_failed");
}

class ConnectedTokenTest : public ::testing::Test {
protected:
    testing::AccountWorkspace ws;
    ProviderState oauth_state(std::string status, std::optional<std::string> reference) {
        ProviderState state = default_provider_state_for_owner(3);
        state.provider = "openai";
        state.method = "oauth";
        state.status = std::move(status);
        state.credential_ref = std::move(reference);
        return state;
    }
};

TEST_F(ConnectedTokenTest, OnlyConnectedOAuthStatesAreChecked) {
    ProviderState api_key = oauth_state("oauth_connected", std::nullopt);
    api_key.method = "api_key";
    EXPECT_TRUE(check_connected_oauth_token_readable(api_key).has_value());
    EXPECT_TRUE(check_connected_oauth_token_readable(oauth_state("oauth_pending", std::nullopt)).has_value());
    // Skipped states return before the cipher is opened, so not even an encryption key was created
    // in the store.
    EXPECT_EQ(ws.credentials().entry_count(), 0u);

    // A reference of blanks counts as missing.
    EXPECT_EQ(check_connected_oauth_token_readable(oauth_state("oauth_connected", " ")).error(),
              "Connected OAuth provider has no token reference.");
    const std::string reference = "account:3:provider:openai:oauth-token:s";
    // "stored_unverified" is checked like a connected state, so a reference without a stored
    // payload is an error.
    EXPECT_EQ(check_connected_oauth_token_readable(oauth_state("stored_unverified", reference)).error(),
              "Saved OAuth token payload is not available.");
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), reference, R"({"access_token":"a"})").has_value());
    EXPECT_TRUE(check_connected_oauth_token_readable(oauth_state("oauth_connected", reference)).has_value());
}

TEST_F(ConnectedTokenTest, DiscardHappensOnlyUnderTheExpectedState) {
    ws.sign_in(3);
    ProviderState state = oauth_state("oauth_pending", "account:3:provider:openai:oauth-pending:st");
    state.state_revision = 2;
    ASSERT_TRUE(write_provider_state(ws.db(), state).has_value());
    // The state is read back rather than reused because the expectation also carries the account
    // authority it was read under.
    auto expected = read_authorized_provider_state(ws.db()).value();
    ProviderOAuthPendingSecret pending;
    pending.provider = "openai";
    pending.owner_account_id = 3;
    pending.state = "st";
    // The claim is taken first so that its release can be observed below.
    ASSERT_TRUE(claim_provider_oauth_completion(pending).value());

    // Only the revision differs, 1 against the stored 2, and that is enough to refuse the discard.
    auto changed = expected;
    changed.state.state_revision = 1;
    EXPECT_EQ(discard_pending_provider_oauth_if_state_unchanged(ws.db(), changed, pending).error(),
              "provider_state_changed: provider setup changed while the operation was running");
    // A refused discard leaves the claim standing, while a successful one releases it.
    EXPECT_TRUE(is_provider_oauth_completion_claimed(pending));
    EXPECT_TRUE(discard_pending_provider_oauth_if_state_unchanged(ws.db(), expected, pending).has_value());
    EXPECT_FALSE(is_provider_oauth_completion_claimed(pending));
}

}  // namespace
}  // namespace orvel
