#include <gtest/gtest.h>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_test_workspace.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::ProviderWorkspace;
using testing::resolved;
using testing::ScopedEnvironment;

std::string rejected(const CommandReply& reply) {
    EXPECT_TRUE(reply.is_error) << reply.json;
    return nlohmann::json::parse(reply.json).get<std::string>();
}

// OpenAI's sign-in host is a setting; the fake window never loads it.
class OAuthCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { workspace.sign_in(7); }

    std::string start_openai_login() {
        auto saved = resolved(harness.call("save_provider_setup", R"({"input":{"provider":"OpenAI","method":"oauth"}})"));
        EXPECT_EQ(saved["provider"]["status"], "oauth_pending");
        return load_pending_provider_oauth_secret(workspace.root(), saved["provider"]["credentialRef"].get<std::string>())
            .value()
            .state;
    }

    ScopedEnvironment openai_auth{"ORVEL_OPENAI_AUTH_BASE_URL", "https://auth.openai.test/"};
    ProviderWorkspace workspace;
    CommandHarness harness;
};

TEST_F(OAuthCommandsTest, TheWindowCapturesAConsentDenialAndThePollRecordsIt) {
    const auto state = start_openai_login();
    auto opened = resolved(harness.call("open_provider_oauth_authorization"));
    EXPECT_EQ(opened["phase"], "waiting");
    EXPECT_EQ(opened["retryable"], false);
    EXPECT_TRUE(opened["message"].get<std::string>().starts_with("An OpenAI sign-in window is ready."));
    EXPECT_TRUE(opened["state"]["provider"]["oauthExpiresAtEpochMs"].is_number());
    ASSERT_EQ(harness.shell.sign_in_requests.size(), 1u);
    EXPECT_TRUE(harness.shell.sign_in_requests[0].url.starts_with("https://auth.openai.test/oauth/authorize?"));

    EXPECT_TRUE(harness.shell.navigate_sign_in_window("https://auth.openai.test/log-in"));
    EXPECT_FALSE(harness.shell.navigate_sign_in_window("orvel-oauth://elsewhere"));
    EXPECT_EQ(resolved(harness.call("poll_provider_oauth_callback"))["phase"], "waiting");

    // The provider redirects the refusal to the loopback address: captured, not loaded.
    EXPECT_FALSE(harness.shell.navigate_sign_in_window(
        "http://localhost:1455/auth/callback?error=access_denied&error_description=User%20cancelled&state=" + state));
    EXPECT_EQ(harness.shell.completed_events(), 1u);
    EXPECT_FALSE(harness.shell.has_sign_in_window());

    auto polled = resolved(harness.call("poll_provider_oauth_callback"));
    EXPECT_EQ(polled["phase"], "exchange_error");
    EXPECT_EQ(polled["message"], "access_denied: User cancelled");
    EXPECT_EQ(polled["retryable"], true);
    EXPECT_EQ(polled["state"]["provider"]["status"], "oauth_error");

    // Nothing is pending any more.
    auto reopened = resolved(harness.call("open_provider_oauth_authorization"));
    EXPECT_EQ(reopened["phase"], "credential_error");
    EXPECT_EQ(reopened["message"], "access_denied: User cancelled");
    auto finalized = resolved(harness.call("finalize_provider_oauth_callback"));
    EXPECT_EQ(finalized["provider"]["status"], "oauth_error");
    EXPECT_FALSE(finalized.contains("phase"));
}

TEST_F(OAuthCommandsTest, ProvidersWithoutAVerifiedSignInHostGetABrowserError) {
    auto saved = harness.call("save_provider_setup",
                              R"({"input":{"provider":"OpenRouter","method":"oauth",
                                  "oauthAuthUrl":"https://openrouter.test/auth","oauthTokenUrl":"https://openrouter.test/token",
                                  "oauthClientId":"c","oauthRedirectUri":"http://127.0.0.1:3000/cb"}})");
    ASSERT_FALSE(saved.is_error) << saved.json;
    auto opened = resolved(harness.call("open_provider_oauth_authorization"));
    EXPECT_EQ(opened["phase"], "browser_error");
    EXPECT_EQ(opened["retryable"], true);
    EXPECT_EQ(opened["message"],
              "The selected provider does not support an app-owned sign-in window. Resume in-app sign-in or paste the "
              "callback URL to recover.");
    EXPECT_TRUE(harness.shell.sign_in_requests.empty());
}

TEST_F(OAuthCommandsTest, OnlyTheVerifiedHttpsEndpointOpensTheWindow) {
    start_openai_login();
    for (const char* url : {"http://auth.openai.test/oauth/authorize", "https://evil.auth.openai.test/oauth/authorize"}) {
        ASSERT_TRUE(workspace.db().run("UPDATE provider_state SET oauth_auth_url = ?", std::string(url)).has_value());
        auto opened = resolved(harness.call("open_provider_oauth_authorization"));
        EXPECT_EQ(opened["phase"], "browser_error") << url;
        EXPECT_TRUE(opened["message"].get<std::string>().starts_with(
            "ORVEL only opens an app-owned OAuth window for the provider's verified authorization endpoint."))
            << opened["message"];
    }
    ASSERT_TRUE(workspace.db().run("UPDATE provider_state SET oauth_auth_url = '   '").has_value());
    EXPECT_EQ(rejected(harness.call("open_provider_oauth_authorization")), "Pending OAuth authorization URL is unavailable.");
    EXPECT_TRUE(harness.shell.sign_in_requests.empty());
}

TEST_F(OAuthCommandsTest, CompleteRefusesWhatIsNotThisLoginsCallback) {
    const auto state = start_openai_login();
    EXPECT_EQ(rejected(harness.call("complete_provider_oauth", R"({"input":{"codeOrCallback":"just-a-code"}})")),
              "OAuth callback URL is invalid: missing scheme");
    EXPECT_EQ(rejected(harness.call("complete_provider_oauth",
                                    R"({"input":{"codeOrCallback":"http://localhost:1455/auth/callback?code=x&state=other"}})")),
              "OAuth callback state mismatch. The response was rejected; start a new ORVEL Core login.");
    // Nothing changed: the login is still pending.
    EXPECT_EQ(workspace.stored(7).status, "oauth_pending");
    EXPECT_EQ(workspace.stored(7).state_revision, 1);
    ASSERT_TRUE(workspace.db().run("UPDATE provider_state SET status = 'skipped'").has_value());
    EXPECT_EQ(rejected(harness.call("complete_provider_oauth", R"({"input":{"codeOrCallback":"x"}})")),
              "There is no pending OAuth provider setup to complete.");
    (void)state;
}

}  // namespace
}  // namespace orvel
