#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/fake_command_shell.h"
#include "core/ids.h"
#include "core/time.h"
#include "provider_setup/provider_oauth_completion.h"
#include "provider_setup/xai_device_authorization.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_test_workspace.h"
#include "snapshot/workspace_snapshot_json.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::LoopbackResponse;
using testing::ProviderWorkspace;
using testing::resolved;
using testing::rejection_text;
using testing::ScopedEnvironment;

constexpr std::int64_t kOwner = 7;
constexpr const char* kAttempt = "attempt0123456789abcdef0123456789";
constexpr const char* kAccessToken = "xai-access-token-only-sealed";

// A signed-in workspace whose xAI authorization server is the loopback stub.
class XaiDeviceWorkspace : public ProviderWorkspace {
public:
    XaiDeviceWorkspace() {
        environment_.set("ORVEL_XAI_AUTH_BASE_URL", stub.base_url());
        environment_.set("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", "1");
        environment_.set("ORVEL_XAI_PROVIDER_ALIAS", std::nullopt);
        sign_in(kOwner);
        const auto base = stub.base_url();
        stub.on("GET", "/.well-known/openid-configuration",
                LoopbackResponse::json(200, R"({"authorization_endpoint":")" + base +
                                                R"(/oauth2/authorize","token_endpoint":")" + base +
                                                R"(/oauth2/token","device_authorization_endpoint":")" + base +
                                                R"(/oauth2/device/code"})"));
        serve_device(5, 600);
    }

    void serve_device(int interval, int expires_in) {
        stub.on("POST", "/oauth2/device/code",
                LoopbackResponse::json(200, R"({"device_code":"device-code-secret","user_code":"WXYZ-1234",)"
                                            R"("verification_uri":")" + stub.base_url() + R"(/device",)"
                                            R"("interval":)" + std::to_string(interval) +
                                                R"(,"expires_in":)" + std::to_string(expires_in) + "}"));
    }

    void answer_token(int status, std::string body) {
        stub.enqueue("POST", "/oauth2/token", LoopbackResponse::json(status, std::move(body)));
    }

    std::size_t token_requests() {
        std::size_t count = 0;
        for (const auto& request : stub.requests()) count += request.path == "/oauth2/token";
        return count;
    }

    ProviderState state() { return stored(kOwner); }
    std::string pending_ref() const { return pending_oauth_credential_ref(provider_, kOwner, kAttempt); }
    std::string token_ref() const { return oauth_token_credential_ref(provider_, kOwner, kAttempt); }

    // A connection made earlier, which the next login replaces.
    std::string connect_previously(const std::string& attempt) {
        const auto reference = oauth_token_credential_ref(provider_, kOwner, attempt);
        EXPECT_TRUE(save_provider_oauth_token(root(), reference, {{"access_token", "old-access"}}).has_value());
        commit([&](ProviderState& next) {
            next.configured = true;
            next.status = "oauth_connected";
            next.assistant_available = true;
            next.credential_ref = reference;
        });
        return reference;
    }

    // A pending xAI browser login, as the provider setup leaves it.
    void begin_browser_login(std::optional<std::string> previous = std::nullopt) {
        ProviderOAuthPendingSecret pending;
        pending.provider = provider_;
        pending.owner_account_id = kOwner;
        pending.token_url = stub.base_url() + "/oauth2/token";
        pending.client_id = "client-id";
        pending.redirect_uri = "http://127.0.0.1:56121/callback";
        pending.code_verifier = "verifier";
        pending.code_challenge = "challenge";
        pending.state = kAttempt;
        pending.previous_credential_ref = std::move(previous);
        stamp_browser_login_times(pending, now_epoch_millis());
        ASSERT_TRUE(save_pending_provider_oauth_secret(root(), pending_ref(), pending).has_value());
        commit([&](ProviderState& next) {
            next.configured = false;
            next.status = "oauth_pending";
            next.assistant_available = false;
            next.credential_ref = pending_ref();
            next.oauth_auth_url = stub.base_url() + "/oauth2/authorize";
        });
    }

    Result<ProviderOAuthPendingSecret> pending() { return load_pending_provider_oauth_secret(root(), pending_ref()); }

    void use_provider(std::string provider) { provider_ = std::move(provider); }

private:
    template <class Change>
    void commit(Change change) {
        auto bound = read_authorized_provider_state(db()).value();
        ProviderState next = bound.state;
        next.provider = provider_;
        next.method = "oauth";
        next.updated_at = now_rfc3339_utc();
        change(next);
        const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Test Setup", provider_, next.status, ""};
        ASSERT_TRUE(commit_provider_state_with_receipt(db(), bound, next, receipt).has_value());
    }

    ScopedEnvironment environment_;
    std::string provider_ = "xai";
};

std::function<void(bool)> recording_closer(std::vector<bool>& closes) {
    return [&closes](bool keep_pending) { closes.push_back(keep_pending); };
}

std::string receipt_result(ProviderWorkspace& workspace, const std::string& action) {
    return workspace.db()
        .query_scalar<std::string>("SELECT result FROM receipts WHERE action = ? ORDER BY rowid DESC LIMIT 1", action)
        .value();
}

TEST(XaiDeviceAuthorization, PendingSlowDownThenAuthorizedStoresTheTokenSealed) {
    XaiDeviceWorkspace workspace;
    workspace.begin_browser_login();
    workspace.serve_device(29, 600);
    CommandHarness harness;
    std::atomic<int> cancelled_logins{0};
    ProviderSignInWindowRequest window;
    window.authorization_url = workspace.stub.base_url() + "/oauth2/authorize";
    window.provider = "xai";
    window.hooks.cancel_login = [&] { ++cancelled_logins; };
    ASSERT_TRUE(harness.shell.open_provider_sign_in_window(window).has_value());

    const auto before = now_epoch_millis();
    auto started = resolved(harness.call("start_xai_device_authorization"));
    const auto& device = started["device"];
    EXPECT_EQ(device["attemptId"], kAttempt);
    EXPECT_EQ(device["userCode"], "WXYZ-1234");
    EXPECT_EQ(device["verificationUri"], workspace.stub.base_url() + "/device");
    EXPECT_EQ(device["verificationUriComplete"], "");
    EXPECT_EQ(device["intervalSeconds"], 29);
    const auto expires_at = device["expiresAtEpochMs"].get<std::uint64_t>();
    EXPECT_GE(expires_at, before + 600000);
    EXPECT_LE(expires_at, now_epoch_millis() + 600000);
    EXPECT_EQ(started["state"]["provider"]["status"], "oauth_pending");
    EXPECT_EQ(started["state"]["provider"]["oauthExpiresAtEpochMs"], expires_at);

    // The sign-in window closed without cancelling the login, which is now a device-code login.
    EXPECT_FALSE(harness.shell.has_sign_in_window());
    EXPECT_EQ(cancelled_logins.load(), 0);
    EXPECT_EQ(harness.shell.completed_events(), 0u);
    auto pending = workspace.pending().value();
    EXPECT_EQ(pending.oauth_flow, "device_code");
    EXPECT_EQ(pending.device_code, "device-code-secret");
    EXPECT_EQ(pending.device_interval_seconds, 29u);
    EXPECT_EQ(pending.expires_at_epoch_ms, expires_at);
    EXPECT_EQ(pending.token_url, workspace.stub.base_url() + "/oauth2/token");
    EXPECT_EQ(pending.code_verifier, "verifier");
    EXPECT_EQ(receipt_result(workspace, "Start xAI Device Authorization"), "oauth_pending");

    workspace.stub.clear_requests();
    workspace.answer_token(400, R"({"error":"authorization_pending"})");
    workspace.answer_token(400, R"({"error":"slow_down"})");
    workspace.answer_token(400, R"({"error":"slow_down"})");
    workspace.answer_token(200, std::string(R"({"access_token":")") + kAccessToken +
                                    R"(","refresh_token":"xai-refresh","token_type":"Bearer","expires_in":3600})");
    struct Step {
        const char* phase;
        std::uint64_t retry_after;
        bool retryable;
    };
    const Step steps[] = {{"pending", 29, true}, {"slow_down", 30, true}, {"slow_down", 30, true},
                          {"authorized", 0, false}};
    for (const auto& step : steps) {
        auto polled = resolved(harness.call("poll_xai_device_authorization"));
        EXPECT_EQ(polled["phase"], step.phase);
        EXPECT_EQ(polled["retryAfterSeconds"], step.retry_after) << step.phase;
        EXPECT_EQ(polled["retryable"], step.retryable) << step.phase;
    }
    const auto token_request = workspace.stub.requests().at(0);
    EXPECT_NE(token_request.body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"),
              std::string::npos);
    EXPECT_NE(token_request.body.find("device_code=device-code-secret"), std::string::npos);

    auto connected = workspace.state();
    EXPECT_EQ(connected.status, "oauth_connected");
    EXPECT_TRUE(connected.configured);
    EXPECT_TRUE(connected.assistant_available);
    EXPECT_EQ(connected.credential_ref, workspace.token_ref());
    EXPECT_FALSE(connected.oauth_expires_at_epoch_ms.has_value());
    auto token = load_provider_oauth_token_payload(workspace.root(), workspace.token_ref());
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ((*token)["access_token"], kAccessToken);
    EXPECT_EQ((*token)["refresh_token"], "xai-refresh");
    EXPECT_FALSE(workspace.pending().has_value());
    EXPECT_EQ(receipt_result(workspace, "Complete xAI Device Authorization"), "oauth_connected");
    // Sealed: the database files never hold the token or the device code in plain.
    for (const auto* name : {"orvel.db", "orvel.db-wal"}) {
        const auto bytes = testing::read_file_bytes(workspace.root() / "system" / name);
        EXPECT_EQ(bytes.find(kAccessToken), std::string::npos) << name;
        EXPECT_EQ(bytes.find("device-code-secret"), std::string::npos) << name;
    }

    // A later poll reports the connection without asking xAI again.
    const auto requests = workspace.token_requests();
    const auto again = harness.call("poll_xai_device_authorization");
    EXPECT_EQ(resolved(again)["phase"], "authorized");
    EXPECT_EQ(workspace.token_requests(), requests);
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(again.json);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "phase", "message", "retryAfterSeconds", "retryable"}));

    // Cancelling the attempt that connected disconnects it again (the id is trimmed).
    // (The reply is the disconnect's own: it also reports how its clean-up of the secrets went.)
    harness.call("cancel_xai_device_authorization",
                 std::string(R"({"input":{"attemptId":"  )") + kAttempt + R"( "}})");
    EXPECT_EQ(workspace.state().status, "not_configured");
    EXPECT_EQ(receipt_result(workspace, "Disconnect ORVEL Core Provider"), "not_configured");
}

TEST(XaiDeviceAuthorization, ExpiryAtExactlyExpiresAtEndsTheLoginWithoutARequest) {
    XaiDeviceWorkspace workspace;
    workspace.begin_browser_login();
    FixedClock clock(std::chrono::system_clock::now());
    HttpXaiAuthorizationTransport transport;
    auto started = start_xai_device_authorization(transport, {}, clock);
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto expires_at = started->device.expires_at_epoch_ms;

    clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(expires_at - 1)));
    workspace.answer_token(400, R"({"error":"authorization_pending"})");
    auto before = poll_xai_device_authorization(transport, clock);
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ(before->phase, "pending");
    EXPECT_EQ(workspace.token_requests(), 1u);

    clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(expires_at)));
    auto at = poll_xai_device_authorization(transport, clock);
    ASSERT_TRUE(at.has_value()) << at.error();
    EXPECT_EQ(at->phase, "expired");
    EXPECT_EQ(at->message, kXaiExpiredMessage);
    EXPECT_FALSE(at->retryable);
    EXPECT_EQ(workspace.token_requests(), 1u);
    EXPECT_EQ(workspace.state().status, "oauth_error");
    EXPECT_EQ(workspace.state().oauth_error, std::string(kXaiExpiredMessage));
    EXPECT_FALSE(workspace.state().credential_ref.has_value());
    EXPECT_EQ(receipt_result(workspace, "Finish xAI Device Authorization"), "expired");
    EXPECT_FALSE(workspace.pending().has_value());
}

TEST(XaiDeviceAuthorization, FailedPollsEndTheAttemptWithTheirMessage) {
    const std::string kept = std::string(239, 'd') + " ";
    const std::string long_description = kept + std::string(260, 'e');
    struct Case {
        std::optional<std::pair<int, std::string>> answer;  // none: the token endpoint is unreachable
        const char* phase;
        const char* reason;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::pair<int, std::string>{400, R"({"error":"access_denied","error_description":")" + long_description + R"("})"},
         "denied", "denied", "xAI denied this sign-in: " + std::string(239, 'd')},
        {std::pair<int, std::string>{400, R"({"error":"access_denied","error_description":"   "})"}, "denied", "denied",
         std::string(kXaiDeniedMessage)},
        {std::pair<int, std::string>{400, R"({"error":"expired_token"})"}, "expired", "expired",
         std::string(kXaiExpiredMessage)},
        {std::pair<int, std::string>{400, R"({"error":"device_code_timeout"})"}, "expired", "expired",
         std::string(kXaiExpiredMessage)},
        {std::pair<int, std::string>{200, R"({"access_token":"a"})"}, "failed", "refresh_token_missing",
         std::string(kXaiNotRenewableMessage)},
        {std::pair<int, std::string>{500, "oops"}, "failed", "failed", std::string(kXaiCouldNotCompleteMessage)},
        {std::nullopt, "failed", "failed", std::string(kXaiCouldNotCompleteMessage)},
    };
    for (const auto& c : cases) {
        XaiDeviceWorkspace workspace;
        workspace.begin_browser_login();
        HttpXaiAuthorizationTransport transport;
        ASSERT_TRUE(start_xai_device_authorization(transport, {}).has_value());
        if (c.answer) workspace.answer_token(c.answer->first, c.answer->second);
        else workspace.stub.on("POST", "/oauth2/token", LoopbackResponse{.drop_connection = true});
        auto polled = poll_xai_device_authorization(transport);
        ASSERT_TRUE(polled.has_value()) << c.reason << polled.error();
        EXPECT_EQ(polled->phase, c.phase) << c.message;
        EXPECT_EQ(polled->message, c.message);
        EXPECT_EQ(polled->retry_after_seconds, 0u);
        EXPECT_FALSE(polled->retryable);
        EXPECT_EQ(workspace.state().status, "oauth_error") << c.message;
        EXPECT_EQ(workspace.state().oauth_error, c.message);
        EXPECT_EQ(receipt_result(workspace, "Finish xAI Device Authorization"), c.reason);
        EXPECT_FALSE(workspace.pending().has_value()) << c.message;
    }
}

TEST(XaiDeviceAuthorization, AReplacedConnectionComesBackOnFailureAndIsRetiredOnSuccess) {
    {
        XaiDeviceWorkspace workspace;
        const auto previous = workspace.connect_previously("earlier");
        workspace.begin_browser_login(previous);
        HttpXaiAuthorizationTransport transport;
        ASSERT_TRUE(start_xai_device_authorization(transport, {}).has_value());
        workspace.answer_token(400, R"({"error":"access_denied","error_description":"nope"})");
        auto polled = poll_xai_device_authorization(transport);
        ASSERT_TRUE(polled.has_value()) << polled.error();
        EXPECT_EQ(polled->phase, "denied");
        auto restored = workspace.state();
        EXPECT_EQ(restored.status, "oauth_connected");
        EXPECT_EQ(restored.credential_ref, previous);
        EXPECT_EQ(restored.oauth_error, "xAI denied this sign-in: nope");
        EXPECT_TRUE(load_provider_oauth_token_payload(workspace.root(), previous).has_value());
        EXPECT_EQ(receipt_result(workspace, "Finish xAI Device Authorization"), "denied");
    }
    {
        XaiDeviceWorkspace workspace;
        const auto previous = workspace.connect_previously("earlier");
        workspace.begin_browser_login(previous);
        HttpXaiAuthorizationTransport transport;
        ASSERT_TRUE(start_xai_device_authorization(transport, {}).has_value());
        workspace.answer_token(200, R"({"access_token":"new","refresh_token":"r"})");
        auto polled = poll_xai_device_authorization(transport);
        ASSERT_TRUE(polled.has_value()) << polled.error();
        EXPECT_EQ(polled->phase, "authorized");
        EXPECT_EQ(workspace.state().credential_ref, workspace.token_ref());
        EXPECT_FALSE(load_provider_oauth_token_payload(workspace.root(), previous).has_value());
        EXPECT_FALSE(polled->state.provider.oauth_error.has_value());
    }
}

TEST(XaiDeviceAuthorization, ATokenStoredByAnEarlierPollCompletesWithoutARequest) {
    XaiDeviceWorkspace workspace;
    workspace.begin_browser_login();
    HttpXaiAuthorizationTransport transport;
    ASSERT_TRUE(start_xai_device_authorization(transport, {}).has_value());
    ASSERT_TRUE(save_provider_oauth_token(workspace.root(), workspace.token_ref(),
                                          {{"access_token", "stored"}, {"refresh_token", "r"}})
                    .has_value());
    auto polled = poll_xai_device_authorization(transport);
    ASSERT_TRUE(polled.has_value()) << polled.error();
    EXPECT_EQ(polled->phase, "authorized");
    EXPECT_EQ(workspace.token_requests(), 0u);
    EXPECT_EQ(workspace.state().status, "oauth_connected");
}

TEST(XaiDeviceAuthorization, OverlappingPollsDoNotLoseAnApprovedLogin) {
    XaiDeviceWorkspace workspace;
    workspace.begin_browser_login();
    HttpXaiAuthorizationTransport transport;
    ASSERT_TRUE(start_xai_device_authorization(transport, {}).has_value());
    // The first token request is approved slowly; any later one is refused, as a used device code is.
    auto approved = LoopbackResponse::json(200, R"({"access_token":"a","refresh_token":"r"})");
    approved.delay = std::chrono::milliseconds(400);
    workspace.stub.enqueue("POST", "/oauth2/token", approved);
    workspace.stub.on("POST", "/oauth2/token", LoopbackResponse::json(400, R"({"error":"invalid_grant"})"));

    Result<XaiDeviceAuthorizationPollResult> first = fail("not run"), second = fail("not run");
    std::thread one([&] { first = poll_xai_device_authorization(transport); });
    std::thread two([&] { second = poll_xai_device_authorization(transport); });
    one.join();
    two.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(first->phase, "authorized");
    EXPECT_EQ(second->phase, "authorized");
    EXPECT_EQ(workspace.token_requests(), 1u);
    EXPECT_EQ(workspace.state().status, "oauth_connected");
}

TEST(XaiDeviceAuthorization, StartAndPollRefusals) {
    {
        XaiDeviceWorkspace workspace;
        HttpXaiAuthorizationTransport transport;
        // Nothing pending: the poll answers "failed" without an error; the start is refused.
        auto polled = poll_xai_device_authorization(transport);
        ASSERT_TRUE(polled.has_value()) << polled.error();
        EXPECT_EQ(polled->phase, "failed");
        EXPECT_EQ(polled->message, kXaiNothingPendingMessage);
        EXPECT_EQ(start_xai_device_authorization(transport, {}).error(), kXaiStartNeedsBrowserLogin);
        workspace.connect_previously("earlier");
        EXPECT_EQ(start_xai_device_authorization(transport, {}).error(), kXaiStartNeedsBrowserLogin);
        EXPECT_TRUE(workspace.stub.requests().empty());
        // A browser login not yet switched cannot be polled.
        workspace.begin_browser_login();
        EXPECT_EQ(poll_xai_device_authorization(transport).error(), kXaiDeviceNotStarted);
    }
    {
        // A failed discovery changes nothing: the login stays a browser login with its window.
        XaiDeviceWorkspace workspace;
        workspace.use_provider("GROK");
        workspace.begin_browser_login();
        workspace.stub.on("GET", "/.well-known/openid-configuration", LoopbackResponse::json(204, ""));
        const auto before = workspace.state();
        std::vector<bool> closes;
        HttpXaiAuthorizationTransport transport;
        EXPECT_EQ(start_xai_device_authorization(transport, recording_closer(closes)).error(), "discovery_failed");
        EXPECT_TRUE(closes.empty());
        EXPECT_EQ(workspace.state(), before);
        EXPECT_EQ(workspace.pending()->oauth_flow, "authorization_code");
    }
    {
        XaiDeviceWorkspace workspace;
        workspace.use_provider("openai");
        workspace.begin_browser_login();
        HttpXaiAuthorizationTransport transport;
        EXPECT_EQ(start_xai_device_authorization(transport, {}).error(), kXaiStartNeedsBrowserLogin);
        EXPECT_EQ(cancel_xai_device_authorization(kAttempt, {}).error(), kXaiNotActiveProvider);
    }
}

TEST(XaiDeviceAuthorization, CancelByAttemptIdentifier) {
    XaiDeviceWorkspace workspace;
    workspace.begin_browser_login();
    std::vector<bool> closes;
    // A browser login that never switched to device code is not this command's to cancel.
    EXPECT_EQ(cancel_xai_device_authorization(kAttempt, recording_closer(closes)).error(),
              kXaiAttemptChangedBeforeCancellation);
    EXPECT_EQ(workspace.state().status, "oauth_pending");

    HttpXaiAuthorizationTransport transport;
    ASSERT_TRUE(start_xai_device_authorization(transport, recording_closer(closes)).has_value());
    EXPECT_EQ(closes, std::vector<bool>{true});
    EXPECT_EQ(cancel_xai_device_authorization(" \t ", {}).error(), kXaiAttemptUnavailable);
    EXPECT_EQ(cancel_xai_device_authorization("another-attempt", {}).error(), kXaiAttemptChangedBeforeCancellation);
    EXPECT_EQ(workspace.state().status, "oauth_pending");

    auto cancelled = cancel_xai_device_authorization(std::string("  ") + kAttempt + "\n", recording_closer(closes));
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
    EXPECT_EQ(cancelled->provider.status, "not_configured");
    EXPECT_EQ(closes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(workspace.pending().has_value());
    EXPECT_EQ(receipt_result(workspace, "Cancel Provider Login"), "cancelled");

    // Connected through another attempt: answered unchanged.
    const auto other = workspace.connect_previously("other-attempt");
    const auto revision = workspace.state().state_revision;
    auto unchanged = cancel_xai_device_authorization(kAttempt, {});
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
    EXPECT_EQ(unchanged->provider.credential_ref, other);
    EXPECT_EQ(workspace.state().state_revision, revision);
}

TEST(XaiDeviceAuthorization, CommandsAnswerErrorsThroughTheDispatcher) {
    XaiDeviceWorkspace workspace;
    CommandHarness harness;
    EXPECT_EQ(rejection_text(harness.call("start_xai_device_authorization")), kXaiStartNeedsBrowserLogin);
    EXPECT_EQ(rejection_text(harness.call("cancel_xai_device_authorization", R"({"input":{"attemptId":" "}})")),
              kXaiAttemptUnavailable);
    auto missing = rejection_text(harness.call("cancel_xai_device_authorization", R"({"input":{}})"));
    EXPECT_NE(missing.find("attemptId"), std::string::npos) << missing;
    auto polled = resolved(harness.call("poll_xai_device_authorization"));
    EXPECT_EQ(polled["phase"], "failed");
    EXPECT_EQ(polled["retryable"], false);
    EXPECT_EQ(polled["state"]["provider"]["ownerAccountId"], kOwner);
}

}  // namespace
}  // namespace orvel
