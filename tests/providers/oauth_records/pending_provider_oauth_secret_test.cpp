#include <gtest/gtest.h>

#include "core/json.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/oauth_records_test_support.h"

namespace orvel {
namespace {

using testing::OAuthRecordsWorkspace;
using testing::sample_pending;

constexpr std::string_view kMinimalPending =
    R"({"provider":"openai","tokenUrl":"https://t","clientId":"c","redirectUri":"http://localhost:1/cb",)"
    R"("codeVerifier":"v","codeChallenge":"ch","state":"s","scopes":[],"extraTokenParams":[],)"
    R"("includeCodeChallengeInToken":true,"unknownMember":{"x":1}})";

TEST(PendingProviderOAuthSecretJson, MissingDefaultsAndOptionalsDecodeAsAbsent) {
    auto secret = parse_pending_provider_oauth_secret(kMinimalPending).value();
    EXPECT_EQ(secret.owner_account_id, 0);
    EXPECT_EQ(secret.created_at_epoch_ms, 0u);
    EXPECT_EQ(secret.expires_at_epoch_ms, 0u);
    EXPECT_EQ(secret.oauth_flow, std::nullopt);
    EXPECT_EQ(secret.device_code, std::nullopt);
    EXPECT_EQ(secret.device_interval_seconds, std::nullopt);
    EXPECT_EQ(secret.client_secret, std::nullopt);
    EXPECT_TRUE(secret.include_code_challenge_in_token);
}

TEST(PendingProviderOAuthSecretJson, EveryRequiredMemberIsNamedWhenMissing) {
    const auto full = parse_json_strict(kMinimalPending).value();
    for (const char* key : {"provider", "tokenUrl", "clientId", "redirectUri", "codeVerifier", "codeChallenge", "state",
                            "scopes", "extraTokenParams", "includeCodeChallengeInToken"}) {
        auto without = full;
        without.erase(key);
        EXPECT_EQ(parse_pending_provider_oauth_secret(to_compact_json(without)).error(),
                  std::string("missing field `") + key + "`");
    }
    EXPECT_FALSE(parse_pending_provider_oauth_secret(R"({"provider":"a","provider":"b"})").has_value());
    EXPECT_FALSE(parse_pending_provider_oauth_secret(std::string(kMinimalPending) + "x").has_value());
    EXPECT_EQ(parse_pending_provider_oauth_secret("[]").error(), "expected a JSON object");
}

TEST(PendingProviderOAuthSecretJson, WritesEveryMemberInOrderWithNullsAndRoundTrips) {
    auto secret = sample_pending(5);
    const auto text = pending_provider_oauth_secret_to_text(secret);
    EXPECT_TRUE(text.starts_with(R"({"provider":"openai-codex","ownerAccountId":5,"tokenUrl":)")) << text;
    EXPECT_NE(text.find(R"("clientSecret":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("extraTokenParams":[{"key":"audience","value":"api"}],)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("oauthFlow":"authorization_code","deviceCode":null,"deviceIntervalSeconds":null})"))
        << text;
    EXPECT_EQ(parse_pending_provider_oauth_secret(text).value(), secret);
    secret.client_secret = "cs";
    secret.device_interval_seconds = 5;
    secret.previous_credential_ref = "account:5:provider:openai-codex:oauth-token:old";
    EXPECT_EQ(parse_pending_provider_oauth_secret(pending_provider_oauth_secret_to_text(secret)).value(), secret);
    // A replaced API-key setup comes last, and only when there is one.
    secret.previous_api_key_setup = ReplacedApiKeySetup{"OpenAI", "account:5:provider:openai:secret-1", "verified", true};
    const auto replacing = pending_provider_oauth_secret_to_text(secret);
    EXPECT_TRUE(replacing.ends_with(R"("previousApiKeySetup":{"provider":"OpenAI","credentialRef":)"
                                    R"("account:5:provider:openai:secret-1","status":"verified","assistantAvailable":true}})"))
        << replacing;
    EXPECT_EQ(parse_pending_provider_oauth_secret(replacing).value(), secret);
}

TEST(PendingProviderOAuthSecretJson, BrowserLoginExpiresTenMinutesLaterSaturating) {
    ProviderOAuthPendingSecret secret;
    stamp_browser_login_times(secret, 1000);
    EXPECT_EQ(secret.oauth_flow, "authorization_code");
    EXPECT_EQ(secret.expires_at_epoch_ms, 601000u);
    stamp_browser_login_times(secret, std::numeric_limits<std::uint64_t>::max() - 5);
    EXPECT_EQ(secret.expires_at_epoch_ms, std::numeric_limits<std::uint64_t>::max());
}

class PendingRecordStorageTest : public ::testing::Test {
protected:
    OAuthRecordsWorkspace ws;
};

TEST_F(PendingRecordStorageTest, SaveComparesTheSlugAndLoadGivesTheRecordBack) {
    auto secret = sample_pending(9, "st-1", "My OpenAI Codex");
    const auto reference = testing::pending_credential_ref_of(secret);
    EXPECT_EQ(reference, "account:9:provider:my-openai-codex:oauth-pending:st-1");
    ASSERT_TRUE(save_pending_provider_oauth_secret(reference, secret).has_value());
    EXPECT_EQ(load_pending_provider_oauth_secret(reference).value(), secret);
    ASSERT_TRUE(save_pending_provider_oauth_secret(reference, secret).has_value());
    EXPECT_EQ(ws.sealed_revision(reference), 2);
    EXPECT_EQ(ws.database_bytes().find("verifier-SECRET"), std::string::npos);

    EXPECT_EQ(save_pending_provider_oauth_secret("account:9:provider:anthropic:oauth-pending:st-1", secret).error(),
              "Pending OAuth secret did not match its account-bound reference.");
    EXPECT_EQ(save_pending_provider_oauth_secret("account:8:provider:my-openai-codex:oauth-pending:st-1", secret).error(),
              "Pending OAuth secret did not match its account-bound reference.");

    ASSERT_TRUE(delete_pending_provider_oauth_secret(reference).has_value());
    EXPECT_EQ(load_pending_provider_oauth_secret(reference).error(), "Pending OAuth secret is not available.");
    EXPECT_EQ(load_pending_provider_oauth_secret("account:0:provider:x:oauth-pending:s").error(),
              "OAuth credential reference does not contain a valid account owner.");
    EXPECT_EQ(load_pending_provider_oauth_secret("account:9:provider:x:oauth-token:s").error(),
              "OAuth credential reference is not a valid account-bound provider secret.");
}

TEST_F(PendingRecordStorageTest, LegacyPendingEntryIsReadOnceAndUnparsableOnesAreNamed) {
    auto secret = sample_pending(9);
    const auto reference = testing::pending_credential_ref_of(secret);
    ASSERT_TRUE(ws.credentials()
                    .store(kLegacyOAuthPendingService, reference, pending_provider_oauth_secret_to_text(secret))
                    .has_value());
    EXPECT_EQ(load_pending_provider_oauth_secret(reference).value(), secret);
    EXPECT_FALSE(ws.credentials().contains(kLegacyOAuthPendingService, reference));
    EXPECT_EQ(ws.sealed_revision(reference), 1);

    const auto broken = "account:9:provider:openai-codex:oauth-pending:other";
    ASSERT_TRUE(ws.credentials().store(kLegacyOAuthPendingService, broken, R"({"provider":"x"})").has_value());
    EXPECT_EQ(load_pending_provider_oauth_secret(broken).error(),
              "Unable to parse pending OAuth secret: missing field `tokenUrl`");
}

TEST_F(PendingRecordStorageTest, CallbackRecordIsBoundToItsLogin) {
    const auto pending = sample_pending(9, "st-1");
    EXPECT_EQ(load_provider_oauth_callback_record(pending).value(), std::nullopt);
    EXPECT_TRUE(delete_pending_oauth_callback_record(pending).has_value());

    auto record = callback_record_for(pending, "http://localhost:1455/auth/callback?code=c&state=st-1", std::nullopt);
    ASSERT_TRUE(save_provider_oauth_callback_record(record).has_value());
    EXPECT_EQ(load_provider_oauth_callback_record(pending).value(), record);
    EXPECT_EQ(ws.database_bytes().find("code=c"), std::string::npos);

    // A record naming another state stored under this login's reference.
    auto forged = record;
    forged.state = "st-2";
    ASSERT_TRUE(ws.credentials()
                    .store(kLegacyOAuthCallbackService, callback_credential_ref_of(sample_pending(9, "st-3")),
                           to_compact_json(provider_oauth_callback_record_to_json(forged)))
                    .has_value());
    EXPECT_EQ(load_provider_oauth_callback_record(sample_pending(9, "st-3")).error(),
              "Stored OAuth callback ownership did not match the pending transaction.");

    ASSERT_TRUE(delete_pending_oauth_callback_record(pending).has_value());
    EXPECT_EQ(load_provider_oauth_callback_record(pending).value(), std::nullopt);
}

TEST(ProviderOAuthCallbackRecordJson, StateDefaultsToEmptyAndReceivedAtIsRequired) {
    auto record = parse_provider_oauth_callback_record(R"({"provider":"p","receivedAt":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(record.value().state, "");
    EXPECT_EQ(record.value().owner_account_id, 0);
    EXPECT_EQ(parse_provider_oauth_callback_record(R"({"provider":"p","state":"s"})").error(),
              "missing field `receivedAt`");
    const ProviderOAuthCallbackRecord full{"p", 3, "s", std::nullopt, "access_denied: no", "2026-01-01T00:00:00Z"};
    EXPECT_EQ(to_compact_json(provider_oauth_callback_record_to_json(full)),
              R"({"provider":"p","ownerAccountId":3,"state":"s","callbackUrl":null,"error":"access_denied: no",)"
              R"("receivedAt":"2026-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace orvel
