#include <gtest/gtest.h>

#include "fixtures/scoped_environment.h"
#include "provider_setup/provider_login_recovery.h"
#include "provider_setup/provider_setup.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_test_workspace.h"

namespace orvel {
namespace {

using testing::ProviderWorkspace;
using testing::ScopedEnvironment;

constexpr const char* kRecover = "Recover Provider OAuth Runtime";

class OAuthLoginRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        workspace.sign_in(7);
        ProviderInput input;
        input.provider = "OpenAI";
        input.method = "oauth";
        pending_ref = *save_provider_setup(input).value().provider.credential_ref;
    }

    ScopedEnvironment openai_auth{"ORVEL_OPENAI_AUTH_BASE_URL", "https://auth.openai.test"};
    ProviderWorkspace workspace;
    std::string pending_ref;
};

TEST_F(OAuthLoginRecoveryTest, AnIntactPendingLoginIsResumedAndAStaleErrorCleared) {
    ASSERT_TRUE(workspace.db().run("UPDATE provider_state SET oauth_error = 'old'").has_value());
    auto snapshot = refresh_provider_recovery_state();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->provider.status, "oauth_pending");
    EXPECT_FALSE(snapshot->provider.oauth_error);
    EXPECT_TRUE(snapshot->provider.oauth_expires_at_epoch_ms);
    EXPECT_EQ(workspace.receipt_count(kRecover), 1);
    ASSERT_TRUE(refresh_provider_recovery_state().has_value());
    EXPECT_EQ(workspace.receipt_count(kRecover), 1);
}

TEST_F(OAuthLoginRecoveryTest, AMissingPendingLoginIsReportedOnceAndStaysPending) {
    ASSERT_TRUE(delete_pending_provider_oauth_secret(workspace.root(), pending_ref).has_value());
    auto snapshot = refresh_provider_recovery_state();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->provider.status, "oauth_pending");
    EXPECT_EQ(snapshot->provider.oauth_error, "Pending OAuth secret is not available. Start a new provider login.");
    ASSERT_TRUE(refresh_provider_recovery_state().has_value());
    EXPECT_EQ(workspace.receipt_count(kRecover), 1);
}

TEST_F(OAuthLoginRecoveryTest, AnExpiredLoginEndsInOAuthErrorWithoutItsReference) {
    auto pending = load_pending_provider_oauth_secret(workspace.root(), pending_ref).value();
    pending.expires_at_epoch_ms = 1;
    ASSERT_TRUE(save_pending_provider_oauth_secret(workspace.root(), pending_ref, pending).has_value());
    auto snapshot = refresh_provider_recovery_state();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->provider.status, "oauth_error");
    EXPECT_FALSE(snapshot->provider.credential_ref);
    EXPECT_TRUE(snapshot->provider.oauth_error->starts_with("Provider login expired. Start a new login to continue."))
        << *snapshot->provider.oauth_error;
    auto result = workspace.db()
                      .query_scalar<std::string>("SELECT result || '/' || proof FROM receipts WHERE action = ?",
                                                 std::string(kRecover))
                      .value();
    EXPECT_EQ(result, "oauth_error/account_ref=account.7\nreason=login_expired\nraw_secrets_logged=false");
}

TEST_F(OAuthLoginRecoveryTest, AConnectedTokenThatCannotBeReadBecomesAnOAuthError) {
    const std::string token_ref = "account:7:provider:openai:oauth-token:gone";
    ASSERT_TRUE(workspace.db()
                    .run("UPDATE provider_state SET status = 'oauth_connected', configured = 1, "
                         "assistant_available = 1, credential_ref = ?",
                         token_ref)
                    .has_value());
    auto snapshot = refresh_provider_recovery_state();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->provider.status, "oauth_error");
    EXPECT_EQ(snapshot->provider.credential_ref, token_ref);
    EXPECT_FALSE(snapshot->provider.assistant_available);
    EXPECT_TRUE(snapshot->provider.oauth_error->starts_with("Stored OAuth token is unavailable or unreadable: "))
        << *snapshot->provider.oauth_error;
}

}  // namespace
}  // namespace orvel
