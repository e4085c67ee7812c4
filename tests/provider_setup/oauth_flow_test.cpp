#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/json.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "platform/credential_store.h"
#include "provider_setup/pending_provider_login_cancellation.h"
#include "provider_setup/provider_oauth_completion.h"
#include "provider_setup/provider_oauth_navigation.h"
#include "provider_setup/provider_oauth_progress.h"
#include "provider_setup/provider_setup.h"
#include "providers/oauth_flow/mock_oauth_server.h"
#include "providers/oauth_flow/oauth_token_exchange.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_test_workspace.h"

namespace orvel {
namespace {

using testing::MockOAuthServer;
using testing::ProviderWorkspace;
using testing::ScopedEnvironment;

constexpr const char* kFlowRedirect = "http://127.0.0.1:48213/callback";
constexpr const char* kRetained = " The account-bound OAuth token was retained for an idempotent retry.";

// A signed-in workspace whose custom provider signs in at the loopback OAuth server.
class OAuthFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.problem().empty()) GTEST_SKIP() << server.problem();
        workspace.sign_in(7);
    }

    ProviderInput oauth_input(const std::string& provider = "Claude Mock") const {
        ProviderInput input;
        input.provider = provider;
        input.method = "oauth";
        input.oauth_auth_url = server.base_url() + "/authorize";
        input.oauth_token_url = server.base_url() + "/token";
        input.oauth_client_id = "orvel-test-client";
        input.oauth_client_secret = "s3cret-client-value";
        input.oauth_scopes = "openid, profile";
        input.oauth_redirect_uri = kFlowRedirect;
        return input;
    }

    // Starts a login and returns the provider's redirect back to the app.
    std::string start_login_and_authorize() {
        auto snapshot = save_provider_setup(oauth_input());
        EXPECT_TRUE(snapshot) << snapshot.error();
        if (!snapshot) return {};
        return server.authorize(snapshot->provider.oauth_auth_url.value_or(""));
    }

    ProviderOAuthPendingSecret pending() {
        auto state = workspace.stored(7);
        return load_pending_provider_oauth_secret(workspace.root(), state.credential_ref.value_or("")).value();
    }

    std::string database_bytes() {
        const auto system = workspace.root() / "system";
        return testing::read_file_bytes(system / "orvel.db") + testing::read_file_bytes(system / "orvel.db-wal");
    }

    ScopedEnvironment allow_loopback{"ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", "1"};
    MockOAuthServer server;
    ProviderWorkspace workspace;
};

TEST_F(OAuthFlowTest, SavingStartsAPkceLoginWithAnAuthorizationUrlAndASealedPendingTransaction) {
    auto snapshot = save_provider_setup(oauth_input());
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto& shown = snapshot->provider;
    EXPECT_EQ(shown.status, "oauth_pending");
    EXPECT_FALSE(shown.configured);
    EXPECT_FALSE(shown.oauth_listener_ready);
    ASSERT_TRUE(shown.oauth_expires_at_epoch_ms);
    EXPECT_EQ(shown.oauth_redirect_uri, kFlowRedirect);
    EXPECT_EQ(shown.oauth_scopes, (std::vector<std::string>{"openid", "profile"}));
    const auto login = pending();
    EXPECT_EQ(shown.credential_ref, "account:7:provider:claude-mock:oauth-pending:" + login.state);
    EXPECT_EQ(*shown.oauth_auth_url,
              server.base_url() + "/authorize?client_id=orvel-test-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A48213"
                                  "%2Fcallback&response_type=code&scope=openid%20profile&state=" + login.state +
                  "&code_challenge=" + login.code_challenge + "&code_challenge_method=S256");
    EXPECT_EQ(login.expires_at_epoch_ms - login.created_at_epoch_ms, 600000u);
    // The verifier and the client secret live only in the sealed transaction.
    const auto stored = database_bytes();
    EXPECT_EQ(stored.find(login.code_verifier), std::string::npos);
    EXPECT_EQ(stored.find("s3cret-client-value"), std::string::npos);
    auto proof = workspace.db()
                     .query_scalar<std::string>("SELECT proof FROM receipts WHERE action = 'ORVEL Core Provider Setup'")
                     .value();
    EXPECT_EQ(proof, std::string("account_ref=account.7\nmethod=oauth\nsecret_storage=encrypted workspace database "
                                 "pending oauth secret\nassistant_available=false\nredirect_uri=") +
                         kFlowRedirect + "\nfallback_port_used=false");

    // A new save discards the pending login first.
    auto again = save_provider_setup(oauth_input());
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(load_pending_provider_oauth_secret(workspace.root(), *shown.credential_ref));
    EXPECT_NE(again->provider.credential_ref, shown.credential_ref);
}

TEST_F(OAuthFlowTest, PastedCallbackStoresTheTokenSealedAndASecondPasteIsRefused) {
    const auto callback = start_login_and_authorize();
    const auto login = pending();
    auto snapshot = complete_provider_oauth("  " + callback + "  ");
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto token_ref = "account:7:provider:claude-mock:oauth-token:" + login.state;
    EXPECT_EQ(snapshot->provider.status, "oauth_connected");
    EXPECT_TRUE(snapshot->provider.configured);
    EXPECT_TRUE(snapshot->provider.assistant_available);
    EXPECT_EQ(snapshot->provider.credential_ref, token_ref);
    EXPECT_FALSE(snapshot->provider.oauth_auth_url);
    EXPECT_EQ(workspace.stored(7).state_revision, 2);
    EXPECT_EQ(server.token_requests(), 1);

    auto payload = load_provider_oauth_token_payload(workspace.root(), token_ref);
    ASSERT_TRUE(payload) << payload.error();
    const auto access_token = (*payload)["access_token"].get<std::string>();
    EXPECT_EQ((*payload)["_orvel"]["provider"], "anthropic");
    EXPECT_EQ((*payload)["_orvel"]["clientSecret"], "s3cret-client-value");
    // Sealed: neither the token nor the secret appears in the database files.
    const auto stored = database_bytes();
    EXPECT_EQ(stored.find(access_token), std::string::npos);
    EXPECT_EQ(stored.find("s3cret-client-value"), std::string::npos);
    EXPECT_FALSE(load_pending_provider_oauth_secret(workspace.root(),
                                                    "account:7:provider:claude-mock:oauth-pending:" + login.state));
    EXPECT_EQ(workspace.receipt_count("Complete Provider OAuth"), 1);
    // The receipt names the place the token went to: the OS credential store.
    EXPECT_EQ(platform::credential_store()->load(kProviderOAuthTokenService, token_ref).value(),
              to_compact_json(*payload));
    const auto proof = workspace.db()
                           .query_scalar<std::string>("SELECT proof FROM receipts WHERE action = 'Complete Provider OAuth'")
                           .value();
    EXPECT_NE(proof.find("\nsecret_storage=os credential store\n"), std::string::npos) << proof;

    auto second = complete_provider_oauth(callback);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "OAuth credential reference is not a valid account-bound provider secret.");
    EXPECT_EQ(server.token_requests(), 1);
}

TEST_F(OAuthFlowTest, ACommitFailureKeepsTheTokenAndTheRetryDoesNotAskTheTokenEndpointAgain) {
    const auto callback = start_login_and_authorize();
    ASSERT_TRUE(workspace.db()
                    .execute("CREATE TRIGGER refuse_completion BEFORE INSERT ON receipts "
                             "WHEN NEW.action = 'Complete Provider OAuth' "
                             "BEGIN SELECT RAISE(ABORT, 'injected commit failure'); END")
                    .has_value());
    auto failed = complete_provider_oauth(callback);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().ends_with(kRetained)) << failed.error();
    EXPECT_EQ(workspace.stored(7).status, "oauth_pending");
    EXPECT_EQ(server.token_requests(), 1);

    ASSERT_TRUE(workspace.db().execute("DROP TRIGGER refuse_completion").has_value());
    auto retried = complete_provider_oauth(callback);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->provider.status, "oauth_connected");
    EXPECT_EQ(server.token_requests(), 1);
}

TEST_F(OAuthFlowTest, ACapturedCallbackIsCompletedByThePollOnce) {
    const auto callback = start_login_and_authorize();
    auto waiting = poll_provider_oauth_callback();
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(waiting->phase, "waiting");
    EXPECT_EQ(waiting->message, "Waiting for the in-app provider callback or pasted callback URL.");
    EXPECT_TRUE(waiting->state.provider.oauth_expires_at_epoch_ms);

    const auto login = pending();
    ASSERT_EQ(classify_provider_oauth_navigation(callback, login), ProviderSignInNavigation::callback);
    ASSERT_TRUE(store_provider_oauth_navigation_callback(callback, login).has_value());

    auto connected = poll_provider_oauth_callback();
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(connected->phase, "connected");
    EXPECT_EQ(connected->message, default_provider_oauth_connected_message());
    EXPECT_EQ(connected->state.provider.status, "oauth_connected");
    auto again = poll_provider_oauth_callback();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->phase, "connected");
    EXPECT_EQ(server.token_requests(), 1);
    EXPECT_EQ(workspace.receipt_count("Complete Provider OAuth"), 1);
}

TEST_F(OAuthFlowTest, RacingPollsCompleteACapturedCallbackExactlyOnce) {
    const auto callback = start_login_and_authorize();
    ASSERT_TRUE(store_provider_oauth_navigation_callback(callback, pending()).has_value());
    std::vector<std::thread> polls;
    std::atomic<int> connected{0};
    for (int i = 0; i < 4; ++i)
        polls.emplace_back([&] {
            auto progress = poll_provider_oauth_callback();
            if (progress && progress->phase == "connected") ++connected;
        });
    for (auto& poll : polls) poll.join();
    EXPECT_GE(connected.load(), 1);
    EXPECT_EQ(server.token_requests(), 1);
    EXPECT_EQ(workspace.receipt_count("Complete Provider OAuth"), 1);
    EXPECT_EQ(workspace.stored(7).status, "oauth_connected");
}

TEST_F(OAuthFlowTest, AConsentDenialOnTheLoopbackRedirectIsRecordedAsTheLoginsFailure) {
    ASSERT_TRUE(save_provider_setup(oauth_input()).has_value());
    const auto login = pending();
    const auto denial = std::string(kFlowRedirect) + "?error=access_denied&state=" + login.state;
    // The window stores it instead of letting it load the loopback address where nothing listens.
    ASSERT_EQ(classify_provider_oauth_navigation(denial, login), ProviderSignInNavigation::callback);
    ASSERT_TRUE(store_provider_oauth_navigation_callback(denial, login).has_value());

    auto progress = poll_provider_oauth_callback();
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->phase, "exchange_error");
    EXPECT_TRUE(progress->retryable);
    EXPECT_EQ(progress->message, "access_denied: The provider did not authorize this request.");
    const auto state = workspace.stored(7);
    EXPECT_EQ(state.status, "oauth_error");
    EXPECT_FALSE(state.credential_ref);
    EXPECT_FALSE(load_pending_provider_oauth_secret(workspace.root(),
                                                    "account:7:provider:claude-mock:oauth-pending:" + login.state));
    EXPECT_EQ(server.token_requests(), 0);
    auto proof = workspace.db()
                     .query_scalar<std::string>("SELECT proof FROM receipts WHERE action = 'Complete Provider OAuth'")
                     .value();
    EXPECT_EQ(proof, "account_ref=account.7\nmethod=oauth\nphase=callback_error\nraw_secrets_logged=false");
}

TEST_F(OAuthFlowTest, ReplacingAConnectionRetiresTheOldTokenOnlyAfterTheNewOneIsCommitted) {
    ASSERT_TRUE(complete_provider_oauth(start_login_and_authorize()).has_value());
    const auto first_token = *workspace.stored(7).credential_ref;

    // A failed replacement keeps the working connection.
    ASSERT_TRUE(save_provider_setup(oauth_input()).has_value());
    auto replacing = pending();
    EXPECT_EQ(replacing.previous_credential_ref, first_token);
    const auto denial = std::string(kFlowRedirect) + "?error=access_denied&state=" + replacing.state;
    ASSERT_TRUE(store_provider_oauth_navigation_callback(denial, replacing).has_value());
    ASSERT_TRUE(poll_provider_oauth_callback().has_value());
    auto kept = workspace.stored(7);
    EXPECT_EQ(kept.status, "oauth_connected");
    EXPECT_EQ(kept.credential_ref, first_token);
    EXPECT_TRUE(kept.oauth_error->starts_with("The replacement OpenAI sign-in failed; the previous working "
                                              "connection remains active. access_denied"));
    EXPECT_TRUE(load_provider_oauth_token_payload(workspace.root(), first_token));

    // A successful one retires it.
    auto callback = start_login_and_authorize();
    EXPECT_TRUE(load_provider_oauth_token_payload(workspace.root(), first_token));
    ASSERT_TRUE(complete_provider_oauth(callback).has_value());
    EXPECT_NE(*workspace.stored(7).credential_ref, first_token);
    EXPECT_FALSE(load_provider_oauth_token_payload(workspace.root(), first_token));
}

TEST_F(OAuthFlowTest, ReplacingAnApiKeySetupKeepsItUntilTheLoginConnects) {
    ProviderInput key_input;
    key_input.provider = "OpenAI";
    key_input.method = "api_key";
    key_input.api_key = "sk-kept-key";
    ASSERT_TRUE(save_provider_setup(key_input).has_value());
    auto verified = workspace.stored(7);
    verified.status = "verified";
    verified.assistant_available = true;
    ASSERT_TRUE(write_provider_state(workspace.db(), verified));
    const auto key_ref = *verified.credential_ref;
    const auto expect_key_setup = [&](const ProviderState& state) {
        EXPECT_EQ(state.provider, "OpenAI");
        EXPECT_EQ(state.method, "api_key");
        EXPECT_EQ(state.status, "verified");
        EXPECT_TRUE(state.configured);
        EXPECT_TRUE(state.assistant_available);
        EXPECT_EQ(state.credential_ref, key_ref);
        EXPECT_FALSE(state.oauth_auth_url);
        EXPECT_TRUE(workspace.has_secret(key_ref));
    };

    // Cancelled, and cancelled after a second start over the first: the key setup comes back.
    for (int starts : {1, 2}) {
        for (int start = 0; start < starts; ++start) ASSERT_TRUE(save_provider_setup(oauth_input()).has_value());
        ASSERT_TRUE(pending().previous_api_key_setup);
        EXPECT_EQ(pending().previous_api_key_setup->credential_ref, key_ref);
        ASSERT_TRUE(cancel_pending_provider_oauth().has_value());
        SCOPED_TRACE(starts);
        expect_key_setup(workspace.stored(7));
    }

    // A failed login keeps it too, and says so.
    ASSERT_TRUE(save_provider_setup(oauth_input()).has_value());
    auto replacing = pending();
    const auto denial = std::string(kFlowRedirect) + "?error=access_denied&state=" + replacing.state;
    ASSERT_TRUE(store_provider_oauth_navigation_callback(denial, replacing).has_value());
    ASSERT_TRUE(poll_provider_oauth_callback().has_value());
    auto kept = workspace.stored(7);
    expect_key_setup(kept);
    EXPECT_TRUE(kept.oauth_error && kept.oauth_error->starts_with("The replacement OpenAI sign-in failed; the previous "
                                                                  "working connection remains active."));

    // The key goes once the new login has connected.
    ASSERT_TRUE(complete_provider_oauth(start_login_and_authorize()).has_value());
    EXPECT_EQ(workspace.stored(7).status, "oauth_connected");
    EXPECT_FALSE(workspace.has_secret(key_ref));
}

TEST_F(OAuthFlowTest, TokenEndpointErrorTable) {
    ProviderOAuthPendingSecret login;
    login.provider = "Claude Mock";
    login.owner_account_id = 7;
    login.token_url = server.base_url() + "/token";
    login.client_id = "orvel-test-client";
    login.client_secret = "s3cret-client-value";
    login.redirect_uri = kFlowRedirect;
    login.code_verifier = "verifier-value-0123456789-0123456789-0123456789";
    login.state = "state";
    struct Case { int status; const char* body; const char* error; };
    const Case cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"Code expired"})", "invalid_grant: Code expired (400 Bad Request)"},
        {400, R"({"error":"invalid_grant"})", "invalid_grant (400 Bad Request)"},
        {401, R"({"error":"same","error_description":"same"})", "same (401 Unauthorized)"},
        {403, R"({"error_description":"Only a description"})", "Only a description (403 Forbidden)"},
        {400, R"({"error":7})", "OAuth token exchange failed. (400 Bad Request)"},
        {500, "<html>oops</html>", "OAuth token response was not JSON (500 Internal Server Error): "},
    };
    for (const auto& c : cases) {
        server.answer_next_token_request(c.status, c.body);
        auto answer = exchange_provider_oauth_code(login, "the-code-value");
        ASSERT_FALSE(answer) << c.body;
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }

    // An endpoint that echoes the request's secrets does not get them into the error text.
    server.answer_next_token_request(
        400, R"({"error":"invalid_client","error_description":"s3cret-client-value is wrong for the-code-value"})");
    auto echoed = exchange_provider_oauth_code(login, "the-code-value");
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().find("s3cret-client-value"), std::string::npos) << echoed.error();
    EXPECT_EQ(echoed.error().find("the-code-value"), std::string::npos) << echoed.error();

    // Plain http is refused before anything is sent unless loopback http is allowed.
    const int before = server.token_requests();
    {
        ScopedEnvironment refuse("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", std::nullopt);
        EXPECT_EQ(exchange_provider_oauth_code(login, "c").error(), "OAuth token URL must use https.");
    }
    EXPECT_EQ(server.token_requests(), before);

    // A connection dropped before any answer is tried again, three attempts in all.
    testing::LoopbackHttpServer dropping;
    testing::LoopbackResponse dropped;
    dropped.drop_connection = true;
    dropping.on("POST", "/token", dropped);
    login.token_url = dropping.base_url() + "/token";
    auto lost = exchange_provider_oauth_code(login, "c");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("Unable to exchange OAuth code after 3 attempts: ")) << lost.error();
    EXPECT_EQ(dropping.request_count(), 3u);

    // Refused connections alike.
    login.token_url = "http://127.0.0.1:1/token";
    auto refused = exchange_provider_oauth_code(login, "c");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Unable to exchange OAuth code after 3 attempts: ")) << refused.error();
}

}  // namespace
}  // namespace orvel
