#include <gtest/gtest.h>

#include <mutex>

#include "fixtures/scoped_environment.h"
#include "provider_setup/provider_oauth_completion.h"
#include "provider_setup/provider_setup.h"
#include "provider_setup/provider_verification.h"
#include "providers/oauth_flow/mock_oauth_server.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_test_workspace.h"

namespace orvel {
namespace {

using testing::LoopbackResponse;
using testing::MockOAuthServer;
using testing::ProviderWorkspace;
using testing::RecordedRequest;
using testing::ScopedEnvironment;

// The ChatGPT backend's own refusals of a turn without a usable sign-in.
constexpr const char* kMissingBearer = R"({"detail":"Unauthorized"})";
// The detail text matters beyond the stub: the refusal test expects to find it inside the message
// built by the verification.
constexpr const char* kWrongBearer =
    R"({"detail":"Could not parse your authentication token. Please try signing in again."})";

// A streamed turn as the Codex responses endpoint answers one.
constexpr const char* kProbeAnswer =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"status\":"
    "\"in_progress\"}}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":"
    "\"completed\"}}\n\n";

// An OpenAI sign-in through the npm OAuth server, then the re-check against a
// ChatGPT backend stand-in that accepts only the token the sign-in stored.
class OAuthRecheckTest : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running. The handler is registered before any
    // sign-in but reads accepted_token at request time, so a test can choose the token later.
    void SetUp() override {
        if (!server.problem().empty()) GTEST_SKIP() << server.problem();
        workspace.sign_in(7);
        workspace.stub.on("POST", "/backend-api/codex/responses", [this](const RecordedRequest& request) {
            // The handler and accept_only share accepted_token, so both take the lock.
            std::lock_guard lock(mutex);
            const auto bearer = request.header("authorization");
            if (!bearer) return LoopbackResponse::json(401, kMissingBearer);
            if (*bearer != "Bearer " + accepted_token) return LoopbackResponse::json(401, kWrongBearer);
            LoopbackResponse answer = LoopbackResponse::text(200, kProbeAnswer);
            // The body is an event stream, so the answer is labelled as one, matching the accept
            // header the probe sends.
            answer.headers.push_back({"content-type", "text/event-stream"});
            return answer;
        });
    }

    // Signs in and returns the access token the workspace now holds.
    std::string sign_in_with_openai() {
        // Save, authorize and complete run in that order, each using what the one before returned.
        // ASSERT macros need a void function, so a failure is reported with EXPECT and an empty
        // string is returned; callers assert that the result is not empty.
        ProviderInput input;
        input.provider = "OpenAI";
        input.method = "oauth";
        auto started = save_provider_setup(input);
        EXPECT_TRUE(started) << started.error();
        if (!started) return {};
        const auto callback = server.authorize(started->provider.oauth_auth_url.value_or(""));
        auto completed = complete_provider_oauth(callback);
        EXPECT_TRUE(completed) << completed.error() << " callback " << callback;
        if (!completed) return {};
        EXPECT_EQ(completed->provider.status, "oauth_connected");
        // Read back from storage rather than taken from the server, so the tests compare against
        // the token a re-check would load.
        auto payload = load_provider_oauth_token_payload(workspace.root(), *completed->provider.credential_ref);
        EXPECT_TRUE(payload) << payload.error();
        return payload ? (*payload)["access_token"].get<std::string>() : std::string();
    }

    // Sets the one token the backend accepts from now on. Call it after the sign-in, since the
    // token is not known before then.
    void accept_only(std::string token) {
        std::lock_guard lock(mutex);
        accepted_token = std::move(token);
    }

    // Counts the rows cached for this account, provider and auth mode together, so models cached
    // under another mode would not be counted.
    std::int64_t cached_models() {
        return workspace.db()
            .query_scalar<std::int64_t>("SELECT count(*) FROM quarn_provider_models WHERE owner_account_ref = "
                                        "'account.7' AND provider = 'openai' AND auth_mode = 'oauth'")
            .value();
    }

    // Members are built in the order declared, and two of them depend on it: auth_host needs the
    // URL of `server`, and `backend` needs the URL of the workspace's stub. Moving either above
    // its source would read an object that does not exist yet.
    ScopedEnvironment allow_loopback{"ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", "1"};
    MockOAuthServer server;
    ProviderWorkspace workspace;
    ScopedEnvironment auth_host{"ORVEL_OPENAI_AUTH_BASE_URL", server.base_url()};
    ScopedEnvironment backend{"ORVEL_CHATGPT_BACKEND_BASE_URL", workspace.stub.base_url()};
    std::mutex mutex;
    std::string accepted_token;
};

// The result says "verified" for this check, while the stored status stays oauth_connected: a
// successful re-check does not turn a login into the state used for keys.
TEST_F(OAuthRecheckTest, ARecheckSendsTheSignedInTokenAndKeepsTheConnection) {
    const auto token = sign_in_with_openai();
    ASSERT_FALSE(token.empty());
    accept_only(token);

    auto result = verify_quarn_provider();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok) << result->message;
    EXPECT_EQ(result->status, "verified");
    EXPECT_EQ(result->message, "Provider live verification succeeded against OpenAI ChatGPT/Codex response audience "
                               "with 14 usable models. ORVEL Core is ready.");
    // An ASSERT, because front() on an empty vector is undefined.
    ASSERT_EQ(result->models.size(), 14u);
    EXPECT_EQ(result->models.front().model_id, "gpt-5.5");
    EXPECT_EQ(result->models.front().supported_auth_modes, std::vector<std::string>{"oauth"});

    auto stored = workspace.stored(7);
    EXPECT_EQ(stored.status, "oauth_connected");
    EXPECT_TRUE(stored.assistant_available);
    EXPECT_FALSE(stored.oauth_error);
    EXPECT_EQ(cached_models(), 14);

    // One streamed probe turn with storage off, the token as the bearer and nowhere else.
    auto requests = workspace.stub.requests();
    // The login's own traffic went to the mock OAuth server, so the stub has seen just the probe.
    // The count is asserted before requests[0] is read.
    ASSERT_EQ(requests.size(), 1u);
    const auto& probe = requests[0];
    EXPECT_EQ(probe.header("authorization"), "Bearer " + token);
    EXPECT_EQ(probe.header("accept"), "text/event-stream");
    EXPECT_EQ(probe.header("content-type"), "application/json");
    EXPECT_EQ(probe.header("originator"), "ombrel-summit");
    // The target is the request's path and query, where a token could end up in logs.
    EXPECT_EQ(probe.target.find(token), std::string::npos);
    auto body = nlohmann::json::parse(probe.body);
    EXPECT_EQ(body["model"], "gpt-5.6-luna");
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["stream"], true);

    // A second re-check keeps it too.
    auto again = verify_quarn_provider();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->ok) << again->message;
    EXPECT_EQ(workspace.stored(7).status, "oauth_connected");
}

// The backend accepts a token other than the stored one, so the probe is sent and answered with
// 401 and kWrongBearer.
TEST_F(OAuthRecheckTest, ARefusedTokenIsRecordedWithTheBackendsOwnWords) {
    ASSERT_FALSE(sign_in_with_openai().empty());
    accept_only("another-account-token");

    auto result = verify_quarn_provider();
    // A refusal is a completed check, not a failed call: the Result holds a value whose `ok` is
    // false.
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->status, "stored_unverified");
    EXPECT_EQ(result->message,
              "OpenAI OAuth verification failed against the ChatGPT/Codex response audience (" +
                  workspace.stub.base_url() +
                  "/backend-api/codex/responses) with HTTP 401. Provider detail: Could not parse your authentication "
                  "token. Please try signing in again.. This audience requires a ChatGPT subscription OAuth "
                  "credential; no API-platform or API-key fallback was attempted. ORVEL Core remains unavailable.");
    // The failed check still reports the built-in list, but the cache keeps what it had.
    EXPECT_EQ(result->models.size(), 14u);
    // Zero because no check has succeeded in this workspace; the 14 models in the result were not
    // written to the cache.
    EXPECT_EQ(cached_models(), 0);
    auto stored = workspace.stored(7);
    EXPECT_EQ(stored.status, "stored_unverified");
    EXPECT_FALSE(stored.assistant_available);
    // The stored error is the same text the caller got, so a later look at the state gives the
    // same explanation.
    EXPECT_EQ(stored.oauth_error, result->message);
}

TEST_F(OAuthRecheckTest, AnUnreadableTokenIsAnOAuthErrorWithoutARequest) {
    ASSERT_FALSE(sign_in_with_openai().empty());
    const auto reference = *workspace.stored(7).credential_ref;
    // Removes the payload while the state still names its reference, which leaves a connected
    // login whose token cannot be loaded.
    ASSERT_TRUE(delete_provider_oauth_token(workspace.root(), reference));

    auto result = verify_quarn_provider();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->status, "oauth_error");
    // Only the two ends are pinned; the loader's own reason stands between them.
    EXPECT_TRUE(result->message.starts_with("Stored provider credential is unavailable or unreadable: "))
        << result->message;
    EXPECT_TRUE(result->message.ends_with(" Start a new ORVEL Core login.")) << result->message;
    EXPECT_EQ(result->models.size(), 13u) << "the built-in models the oauth mode may use";
    EXPECT_EQ(workspace.stored(7).status, "oauth_error");
    // The check stops at loading the token, so the backend is not contacted. That is also why the
    // status is oauth_error here, not the stored_unverified of a refused token.
    EXPECT_EQ(workspace.stub.request_count(), 0u);
}

}  // namespace
}  // namespace orvel
