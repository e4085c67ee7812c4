/*
 * Covers the life of an OAuth token payload: checking, saving, loading, refreshing and deleting
 * it. The credential store is its home, and a copy sealed in the database is moved there when it
 * is loaded. The tests inject store failures to show that such a move loses nothing, and look at
 * the store and the table separately to see where a token really is. The adapter at the end of
 * this path applies the same checks to a single service name.
 */
#include <gtest/gtest.h>

#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/oauth_records/oauth_records_test_support.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"

namespace orvel {
namespace {

using testing::OAuthRecordsWorkspace;

// Names owner 4, so it fits the cipher of the fixture and the owner passed to the saves below.
const std::string kRef = "account:4:provider:openai:oauth-token:st";

// A usable payload is an object whose access_token is text with more than blanks in it. Numbers,
// arrays and bare strings must give the same error as a missing field, not an exception.
TEST(OAuthAccessToken, OnlyANonBlankTextCounts) {
    struct Case {
        const char* payload;
        bool usable;
    };
    const Case cases[] = {
        {R"({"access_token":" tok "})", true},   {R"({"access_token":"   "})", false},
        {R"({"access_token":42})", false},        {R"({"refresh_token":"r"})", false},
        {R"(["access_token"])", false},           {R"("access_token")", false},
    };
    for (const auto& c : cases) {
        auto token = extract_oauth_access_token(nlohmann::json::parse(c.payload));
        EXPECT_EQ(token.has_value(), c.usable) << c.payload;
        if (!c.usable) {
            EXPECT_EQ(token.error(), "OAuth token payload did not include an access token.");
        }
    }
    // Blanks are looked at only to judge the token; the value itself comes back untrimmed.
    EXPECT_EQ(extract_oauth_access_token(nlohmann::json::parse(R"({"access_token":" tok "})")).value(), " tok ");
}

class TokenPayloadTest : public ::testing::Test {
protected:
    OAuthRecordsWorkspace ws;
    // Declared after ws because opening the cipher needs the workspace's credential store. It also
    // leaves the owner's key there, which counts as an entry of its own.
    MemoryFieldCipher cipher = open_provider_oauth_cipher(4).value();
};

TEST_F(TokenPayloadTest, SavedPayloadLivesInTheCredentialStoreOnly) {
    const auto payload = nlohmann::json::parse(R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":60})");
    ASSERT_TRUE(save_provider_oauth_token_payload(ws.root(), 4, kRef, payload).has_value());
    // nlohmann::json writes object keys in sorted order, so expires_in comes before refresh_token
    // although the input had them the other way round.
    const std::string text = R"({"access_token":"at-1","expires_in":60,"refresh_token":"rt-1"})";
    EXPECT_EQ(ws.credentials().load(kProviderOAuthTokenService, kRef).value(), text);
    EXPECT_EQ(load_provider_oauth_token_json(ws.root(), kRef).value(), text);
    EXPECT_EQ(load_provider_oauth_token_payload(kRef).value(), payload);
    EXPECT_EQ(ws.sealed_row_count(), 0);
    EXPECT_EQ(ws.database_bytes().find("at-1"), std::string::npos);
    // The reference belongs to owner 4, so a save on behalf of owner 5 must be refused.
    EXPECT_EQ(save_provider_oauth_token_payload(ws.root(), 5, kRef, payload).error(),
              "OAuth token storage refused a credential owned by another account.");
}

TEST_F(TokenPayloadTest, UnusablePayloadsAreRefusedByLoadsButTheValueLoadKeepsThem) {
    // Saving accepts a blank token, so the check has to happen on the way out: the two payload
    // loads refuse it, while the value load returns whatever was stored as long as it parses.
    ASSERT_TRUE(
        save_provider_oauth_token_payload(ws.root(), 4, kRef, nlohmann::json::parse(R"({"access_token":"  "})"))
            .has_value());
    EXPECT_EQ(load_provider_oauth_token_json(ws.root(), kRef).error(),
              "OAuth token payload did not include an access token.");
    EXPECT_EQ(load_provider_oauth_token_payload(kRef).error(), "OAuth token payload did not include an access token.");
    EXPECT_TRUE(load_provider_oauth_token_value(kRef).has_value());
    EXPECT_EQ(load_provider_oauth_token_value("account:4:provider:openai:oauth-token:none").error(),
              "Saved OAuth token payload is not available.");
}

TEST_F(TokenPayloadTest, RefreshReplacesInPlaceAndUnusableRefreshesLeaveTheToken) {
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), kRef, R"({"access_token":"a1"})").has_value());
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), kRef, R"({"access_token":"a2"})").has_value());
    // Both bad refreshes are rejected before anything is written. The load below still finds a2,
    // so a broken answer from the provider does not cost the user the working token.
    EXPECT_EQ(store_refreshed_provider_oauth_token(ws.root(), kRef, "not json a3").error(),
              "Refreshed OAuth token payload is invalid.");
    EXPECT_EQ(store_refreshed_provider_oauth_token(ws.root(), kRef, R"({"access_token":" "})").error(),
              "OAuth token payload did not include an access token.");
    EXPECT_EQ(load_provider_oauth_token_json(ws.root(), kRef).value(), R"({"access_token":"a2"})");
    EXPECT_EQ(ws.credentials().entry_count(), 2u);  // the token and the owner's cipher key
}

// Workspaces of earlier builds hold their tokens sealed in the database.
TEST_F(TokenPayloadTest, ASealedTokenMovesToTheCredentialStoreOnFirstLoad) {
    ASSERT_TRUE(write_sealed_provider_oauth_secret(ws.root(), 4, kRef, kOAuthTokenSegment, R"({"access_token":"old"})",
                                                   cipher)
                    .has_value());
    // While the store refuses the copy the row stays, and so does the sign-in.
    ws.credentials().inject_failure(platform::CredentialOperation::store,
                                    {platform::CredentialErrorKind::write_failed, "keyring locked"});
    // The load fails instead of handing out the token it could not move. The row stays at revision
    // 1, so a later attempt starts from the same place.
    EXPECT_EQ(load_provider_oauth_token_payload(kRef).error(),
              "Unable to save the OAuth token in the OS credential store: keyring locked");
    EXPECT_EQ(ws.sealed_revision(kRef), 1);
    ws.credentials().clear_failures();

    // With the store working again, the same call completes the move: the token is now in the
    // store and the row is gone.
    EXPECT_EQ(load_provider_oauth_token_payload(kRef).value(), nlohmann::json::parse(R"({"access_token":"old"})"));
    EXPECT_EQ(ws.credentials().load(kProviderOAuthTokenService, kRef).value(), R"({"access_token":"old"})");
    EXPECT_EQ(ws.sealed_revision(kRef), std::nullopt);
    EXPECT_EQ(load_provider_oauth_token_json(ws.root(), kRef).value(), R"({"access_token":"old"})");

    // A sealed copy left beside a stored token is dropped by the next save.
    ASSERT_TRUE(write_sealed_provider_oauth_secret(ws.root(), 4, kRef, kOAuthTokenSegment, R"({"access_token":"older"})",
                                                   cipher)
                    .has_value());
    // When both copies exist the stored one wins, so "old" is returned and the sealed "older"
    // cannot replace it.
    EXPECT_EQ(load_provider_oauth_token_json(ws.root(), kRef).value(), R"({"access_token":"old"})");
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), kRef, R"({"access_token":"new"})").has_value());
    EXPECT_EQ(ws.sealed_revision(kRef), std::nullopt);
}

TEST_F(TokenPayloadTest, AStoreThatCannotBeReadIsNamedAndNothingIsMoved) {
    ASSERT_TRUE(write_sealed_provider_oauth_secret(ws.root(), 4, kRef, kOAuthTokenSegment, R"({"access_token":"old"})",
                                                   cipher)
                    .has_value());
    ws.credentials().inject_failure(platform::CredentialOperation::load,
                                    {platform::CredentialErrorKind::read_failed, "bus gone"});
    // A failed read is not the same as an absent entry. Moving the sealed token now could
    // overwrite a newer one that merely could not be read, so the load stops and the row stays.
    EXPECT_EQ(load_provider_oauth_token_payload(kRef).error(),
              "Unable to read the OAuth token from the OS credential store: bus gone");
    EXPECT_EQ(ws.sealed_revision(kRef), 1);
}

// The service name is compared with its case. The upper-case name gets the payload checks, and the
// lower-case one is handled as an ordinary secret under a separate entry.
TEST_F(TokenPayloadTest, AdapterRoutesOnlyTheExactServiceThroughTheTokenChecks) {
    OsProviderCredentialStore adapter(ws.root());
    ASSERT_TRUE(adapter.store("ORVEL_OS_PROVIDER_OAUTH_TOKEN", kRef, R"({"access_token":"kept"})").has_value());
    EXPECT_EQ(adapter.load("ORVEL_OS_PROVIDER_OAUTH_TOKEN", kRef).value(), R"({"access_token":"kept"})");
    EXPECT_EQ(ws.credentials().load("ORVEL_OS_PROVIDER_OAUTH_TOKEN", kRef).value(), R"({"access_token":"kept"})");
    EXPECT_EQ(adapter.store("ORVEL_OS_PROVIDER_OAUTH_TOKEN", kRef, "not a payload").error(),
              "Refreshed OAuth token payload is invalid.");

    // "os-secret" is not JSON and would be refused as a token, so its success shows that this name
    // bypasses the checks.
    ASSERT_TRUE(adapter.store("orvel_os_provider_oauth_token", kRef, "os-secret").has_value());
    EXPECT_TRUE(ws.credentials().contains("orvel_os_provider_oauth_token", kRef));
    EXPECT_EQ(adapter.load("orvel_os_provider_oauth_token", kRef).value(), "os-secret");
    EXPECT_TRUE(adapter.load("ORVEL_OS_PROVIDER_SECRET", "missing").error().starts_with(
        "Unable to load the ORVEL Core provider credential from the OS credential store"));
}

TEST_F(TokenPayloadTest, DeletingTheTokenRemovesItEverywhere) {
    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws.root(), kRef, R"({"access_token":"a1"})").has_value());
    // Puts a sealed copy beside the stored token, so the deletion has two places to clear. Were
    // the row left behind, the next load could move it back into the store and revive the sign-in.
    ASSERT_TRUE(write_sealed_provider_oauth_secret(ws.root(), 4, kRef, kOAuthTokenSegment, "{}", cipher).has_value());
    ASSERT_TRUE(delete_provider_oauth_token(kRef).has_value());
    EXPECT_EQ(ws.sealed_revision(kRef), std::nullopt);
    EXPECT_FALSE(ws.credentials().contains(kProviderOAuthTokenService, kRef));
    // Deleting again succeeds, so callers need not know whether a token is still there.
    EXPECT_TRUE(delete_provider_oauth_token(kRef).has_value());
    EXPECT_EQ(load_provider_oauth_token_value(kRef).error(), "Saved OAuth token payload is not available.");
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST_F(TokenPayloadTest, AnUnparsableStoredPayloadIsNamedWithoutItsText) {
    // The text breaks off inside a string, which makes the parser fail right at the token.
    ASSERT_TRUE(ws.credentials().store(kProviderOAuthTokenService, kRef, "{\"access_token\":\"tok-SECRET-9").has_value());
    const auto error = load_provider_oauth_token_value(kRef).error();
    EXPECT_TRUE(error.starts_with("Unable to parse saved OAuth token payload: ")) << error;
    // A parse error from nlohmann::json normally quotes the last text it read, which here would be
    // the token. That part has to be kept out of the message, because error texts may be shown or
    // logged.
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvel
