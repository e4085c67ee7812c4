/*
 * Tests the xAI sign-in client from endpoint checks through discovery, device start, polling and
 * token refresh. Most tests put a scripted transport in place of the network: answers are queued
 * in the order the client should ask, and the recorded requests show what was sent and how far the
 * client got. Environment settings are cleared first because they would change the addresses
 * expected here. The last test uses the real transport against a loopback server to check encoding
 * and network errors.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "providers/xai/xai_authorization_client.h"

namespace orvel {
namespace {

using testing::LoopbackHttpServer;
using testing::LoopbackResponse;
using testing::ScopedEnvironment;

// Answers scripted in order and every request kept; an empty script is a transport failure.
class ScriptedTransport : public XaiAuthorizationTransport {
public:
    // The request is recorded before the script is consulted, so a failed send still counts. A
    // count of 0 therefore means the client refused before sending, and 1 may mean that the
    // sending itself failed.
    Result<XaiAuthorizationResponse> send(const XaiAuthorizationClient&, const XaiAuthorizationRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) return fail("network_error");
        // Copied out before the pop, because a reference to the front element would no longer be
        // valid afterwards.
        auto next = answers.front();
        answers.pop_front();
        return next;
    }
    // Returns the transport itself so that answers can be chained in the order they will be used.
    ScriptedTransport& answer(std::uint16_t status, std::string body) {
        answers.push_back(XaiAuthorizationResponse{status, std::move(body)});
        return *this;
    }
    std::deque<Result<XaiAuthorizationResponse>> answers;
    std::vector<XaiAuthorizationRequest> requests;
};

// The xAI settings at their built-in values, whatever the environment says.
struct XaiDefaults {
    // Kept as a member so that the settings last as long as the XaiDefaults object, which tests
    // hold as a local for their whole run.
    ScopedEnvironment environment;
    XaiDefaults() {
        environment.set("ORVEL_XAI_AUTH_BASE_URL", std::nullopt);
        environment.set("ORVEL_XAI_PROVIDER_ALIAS", std::nullopt);
        environment.set("ORVEL_XAI_OAUTH_CLIENT_ID", std::nullopt);
        environment.set("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", std::nullopt);
    }
};

// The three endpoints lie below x.ai, so tests using this document get past the endpoint check and
// reach the step they are about.
constexpr const char* kDiscovery =
    R"({"authorization_endpoint":"https://auth.x.ai/oauth2/authorize","token_endpoint":"https://auth.x.ai/oauth2/token",)"
    R"("device_authorization_endpoint":"https://auth.x.ai/oauth2/device/code"})";

// The extra text goes in just before the closing brace, so it must be empty or begin with a comma,
// as in ,"interval":7.
std::string device_answer(std::string extra) {
    return R"({"device_code":"dev-code-secret","user_code":"ABCD-EFGH","verification_uri":"https://accounts.x.ai/device")" +
           extra + "}";
}

// One call covers both steps, so a successful start uses up two scripted answers: discovery first,
// then the device answer.
Result<XaiDeviceAuthorization> start_with(ScriptedTransport& transport) {
    return request_xai_device_authorization(XaiAuthorizationClient{}, transport);
}

TEST(XaiAuthorizationClient, TrustsOnlyHttpsHostsOnOrBelowTheDomain) {
    XaiDefaults defaults;
    struct Case {
        const char* url;
        bool trusted;
    };
    const Case cases[] = {
        {"https://x.ai/oauth2/token", true},
        {"https://auth.x.ai/oauth2/token", true},
        {"https://a.b.c.auth.x.ai/t", true},
        {"https://AUTH.X.AI:8443/t?q=1", true},
        {"https://evilx.ai/oauth2/token", false},
        {"https://x.ai.evil.com/oauth2/token", false},
        {"https://auth.x.ai@evil.com/oauth2/token", false},
        {"http://auth.x.ai/oauth2/token", false},
        {"ftp://auth.x.ai/oauth2/token", false},
        {"auth.x.ai/oauth2/token", false},
        {"https:///oauth2/token", false},
        {"", false},
        {"http://127.0.0.1:8080/oauth2/token", false},
        // A browser reads the host before the backslash, libcurl the one after "@".
        {"https://evil.example\\@auth.x.ai/device", false},
        {"https://auth.x.ai\\@evil.example/device", false},
    };
    for (const auto& c : cases) {
        auto result = require_trusted_xai_endpoint(c.url);
        EXPECT_EQ(result.has_value(), c.trusted) << c.url;
        if (result) EXPECT_EQ(*result, c.url) << "returned as passed in";
        else EXPECT_EQ(result.error(), kUntrustedXaiEndpoint);
    }
}

TEST(XaiAuthorizationClient, LoopbackHttpOnlyWhileTheSettingIsOn) {
    XaiDefaults defaults;
    defaults.environment.set("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", "1");
    // The setting admits these three hosts over plain http, on whatever port is given.
    for (auto url : {"http://127.0.0.1:8080/oauth2/token", "http://localhost:9/t", "http://[::1]:9/t"})
        EXPECT_TRUE(require_trusted_xai_endpoint(url).has_value()) << url;
    // Other loopback addresses stay refused: the OAuth preset's looser rule must not stand in.
    for (auto url : {"http://example.com/t", "http://10.0.0.1/t", "http://evilx.ai/t", "http://127.0.0.2:8080/t",
                     "http://127.1.2.3/t"})
        EXPECT_FALSE(require_trusted_xai_endpoint(url).has_value()) << url;
}

TEST(XaiAuthorizationClient, DeviceStartSendsDiscoveryThenTheDeviceRequest) {
    XaiDefaults defaults;
    ScriptedTransport transport;
    // The values 900 and 7 differ from the fallbacks 600 and 5, so the checks below prove that
    // they were read from the answer.
    transport.answer(200, kDiscovery).answer(200, device_answer(R"(,"verification_uri_complete":"https://accounts.x.ai/device?code=ABCD-EFGH","expires_in":900,"interval":7)"));
    auto device = start_with(transport);
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_EQ(device->device_code, "dev-code-secret");
    EXPECT_EQ(device->user_code, "ABCD-EFGH");
    EXPECT_EQ(device->verification_uri, "https://accounts.x.ai/device");
    EXPECT_EQ(device->verification_uri_complete, "https://accounts.x.ai/device?code=ABCD-EFGH");
    // The token endpoint comes from the discovery document and travels with the device record, so
    // polling needs no discovery of its own.
    EXPECT_EQ(device->token_endpoint, "https://auth.x.ai/oauth2/token");
    EXPECT_EQ(device->expires_in_seconds, 900u);
    EXPECT_EQ(device->interval_seconds, 7u);

    // Stops the test if a request is missing, since the lines below index into the list.
    ASSERT_EQ(transport.requests.size(), 2u);
    EXPECT_FALSE(transport.requests[0].post);
    EXPECT_EQ(transport.requests[0].url, "https://auth.x.ai/.well-known/openid-configuration");
    EXPECT_TRUE(transport.requests[1].post);
    // This address is also taken from the discovery document, not put together from the base
    // address.
    EXPECT_EQ(transport.requests[1].url, "https://auth.x.ai/oauth2/device/code");
    ASSERT_EQ(transport.requests[1].form_fields.size(), 2u);
    EXPECT_EQ(transport.requests[1].form_fields[0].first, "client_id");
    // Scopes travel as one field separated by spaces. In OpenID Connect "offline_access" asks for
    // a refresh token, and polling treats an approval without one as a failure.
    EXPECT_EQ(transport.requests[1].form_fields[1],
              (std::pair<std::string, std::string>{"scope", "openid profile email offline_access grok-cli:access api:access"}));
}

// The expected request count tells where a start stopped: 1 means that discovery ended it, 2 that
// the device request was sent as well.
TEST(XaiAuthorizationClient, DeviceStartFailures) {
    XaiDefaults defaults;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::string>> answers;
        std::string error;
        std::size_t requests;
    };
    // The first 120 characters are 118 times "a" and the two spaces. Cutting before trimming
    // leaves 118; trimming first would leave the spaces at the end.
    const std::string long_error = std::string(118, 'a') + "  " + std::string(180, 'b');
    // An endpoint outside the domain is caught right after discovery, before the device request
    // goes out. A missing verification page gives the same error as a foreign one, since an empty
    // address does not pass the endpoint check. For a device error the "error" field is used and
    // the description is ignored.
    const std::vector<Case> cases = {
        {"token endpoint on another domain",
         {{200, R"({"authorization_endpoint":"https://auth.x.ai/a","token_endpoint":"https://auth.example.com/t"})"}},
         "Untrusted xAI OAuth endpoint", 1},
        {"discovery 204 is not 200", {{204, kDiscovery}}, "discovery_failed", 1},
        {"discovery not an object", {{200, "[1]"}}, "discovery_failed", 1},
        {"discovery without token endpoint", {{200, R"({"authorization_endpoint":"https://auth.x.ai/a"})"}},
         "discovery_failed", 1},
        {"device answer without any verification page",
         {{200, kDiscovery}, {200, R"({"device_code":"d","user_code":"u"})"}}, "Untrusted xAI OAuth endpoint", 2},
        {"untrusted complete verification page",
         {{200, kDiscovery}, {200, device_answer(R"(,"verification_uri_complete":"https://evil.example/d")")}},
         "Untrusted xAI OAuth endpoint", 2},
        {"device answer without user code",
         {{200, kDiscovery}, {200, R"({"device_code":"d","verification_uri":"https://x.ai/d"})"}},
         "device_authorization_failed", 2},
        {"device error is cut to 120 characters and trimmed",
         {{200, kDiscovery}, {400, R"({"error":")" + long_error + R"(","error_description":"ignored"})"}},
         std::string(118, 'a'), 2},
        {"device error without code", {{200, kDiscovery}, {400, R"({"error":"  "})"}}, "device_authorization_failed", 2},
        {"device body not JSON whatever the status", {{200, kDiscovery}, {200, "<html>"}},
         "device_authorization_failed", 2},
        {"transport failure passes through", {}, "network_error", 1},
    };
    for (const auto& c : cases) {
        // A new transport for each case keeps leftover answers and request counts from reaching
        // the next one.
        ScriptedTransport transport;
        // The last case queues nothing, so its discovery request is the one that fails.
        for (const auto& [status, body] : c.answers) transport.answer(status, body);
        auto device = start_with(transport);
        ASSERT_FALSE(device.has_value()) << c.name;
        EXPECT_EQ(device.error(), c.error) << c.name;
        EXPECT_EQ(transport.requests.size(), c.requests) << c.name;
    }
}

TEST(XaiAuthorizationClient, DeviceAnswerDefaultsAndFallbacks) {
    XaiDefaults defaults;
    struct Case {
        std::string extra;
        std::uint64_t expires;
        std::uint64_t interval;
    };
    // A missing or unusable value falls back to 600 and 5 seconds: fractions, negative numbers,
    // strings and null count as unusable. Zero is a valid number but is raised to 1, so a client
    // never polls without a pause. The fields are judged separately: the last case keeps 1800
    // while its interval falls back.
    const Case cases[] = {
        {"", 600, 5},
        {R"(,"interval":0,"expires_in":0)", 1, 1},
        {R"(,"interval":2.5)", 600, 5},
        {R"(,"interval":-3)", 600, 5},
        {R"(,"interval":"7")", 600, 5},
        {R"(,"interval":null,"expires_in":1800)", 1800, 5},
    };
    for (const auto& c : cases) {
        ScriptedTransport transport;
        transport.answer(200, kDiscovery).answer(200, device_answer(c.extra));
        auto device = start_with(transport);
        ASSERT_TRUE(device.has_value()) << c.extra << device.error();
        EXPECT_EQ(device->expires_in_seconds, c.expires) << c.extra;
        EXPECT_EQ(device->interval_seconds, c.interval) << c.extra;
    }

    // No device endpoint discovered: the default one; "verification_url" stands in for the uri.
    ScriptedTransport transport;
    // Blanks around the device code and the address are part of the test, as the values are
    // expected trimmed.
    transport.answer(200, R"({"authorization_endpoint":"https://auth.x.ai/a","token_endpoint":"https://auth.x.ai/t"})")
        .answer(200, R"({"device_code":" d ","user_code":"u","verification_url":" https://x.ai/device "})");
    auto device = start_with(transport);
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_EQ(transport.requests[1].url, "https://auth.x.ai/oauth2/device/code");
    EXPECT_EQ(device->verification_uri, "https://x.ai/device");
    EXPECT_EQ(device->device_code, "d");
    // The complete page is optional, and its absence shows as an empty string, not as an error.
    EXPECT_EQ(device->verification_uri_complete, "");
}

// The blanks around the code are deliberate: polling tests use them to show that the code is sent
// exactly as the record holds it.
XaiDeviceAuthorization polled_record(std::string token_endpoint = "https://auth.x.ai/oauth2/token") {
    XaiDeviceAuthorization device;
    device.device_code = " dev-code ";
    device.token_endpoint = std::move(token_endpoint);
    return device;
}

TEST(XaiAuthorizationClient, PollIntervalsAfterPendingAndSlowDown) {
    XaiDefaults defaults;
    struct Case {
        std::uint64_t interval;
        const char* error;
        std::uint64_t expected;
        bool slow_down;
    };
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // A pending answer keeps the interval but never below 1. Slowing down adds one second to that
    // and stops at 30: 0 counts as 1 and becomes 2, 5 becomes 6, and 30 stays. The largest value
    // would wrap to 0 if one were simply added, so the limit has to hold there too.
    const Case cases[] = {
        {0, "authorization_pending", 1, false}, {7, "authorization_pending", 7, false},
        {0, "slow_down", 2, true},              {5, "slow_down", 6, true},
        {29, "slow_down", 30, true},            {30, "slow_down", 30, true},
        {largest, "slow_down", 30, true},
    };
    for (const auto& c : cases) {
        ScriptedTransport transport;
        // Both answers arrive with status 400, so the error code alone decides between them, and
        // neither ends the login.
        transport.answer(400, std::string(R"({"error":")") + c.error + R"("})");
        // The interval is passed beside the record, so feeding each result into the next poll lets
        // repeated slow-down answers add up: 5, 6, 7.
        auto outcome = poll_xai_device_token(XaiAuthorizationClient{}, transport, polled_record(), c.interval);
        auto* pending = std::get_if<xai_device_token::Pending>(&outcome);
        ASSERT_NE(pending, nullptr) << c.interval << c.error;
        EXPECT_EQ(pending->interval_seconds, c.expected) << c.interval << c.error;
        EXPECT_EQ(pending->slow_down, c.slow_down);
    }
}

TEST(XaiAuthorizationClient, PollOutcomes) {
    XaiDefaults defaults;
    {
        ScriptedTransport transport;
        transport.answer(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"extra":{"k":1}})");
        auto outcome = poll_xai_device_token(XaiAuthorizationClient{}, transport, polled_record(), 5);
        auto* authorized = std::get_if<xai_device_token::Authorized>(&outcome);
        ASSERT_NE(authorized, nullptr);
        // The whole answer is kept as the token, including nested fields that the client itself
        // has no use for.
        EXPECT_EQ(authorized->token["extra"]["k"], 1);
        const auto& request = transport.requests.at(0);
        EXPECT_EQ(request.url, "https://auth.x.ai/oauth2/token");
        ASSERT_EQ(request.form_fields.size(), 3u);
        EXPECT_EQ(request.form_fields[0].second, "urn:ietf:params:oauth:grant-type:device_code");
        EXPECT_EQ(request.form_fields[1].first, "client_id");
        // The code goes out with its blanks. Trimming belongs to reading the device answer, not to
        // polling.
        EXPECT_EQ(request.form_fields[2], (std::pair<std::string, std::string>{"device_code", " dev-code "}));
    }
    struct Case {
        std::string name;
        std::optional<std::pair<std::uint16_t, std::string>> answer;
        std::string endpoint;
        std::string code;
        std::string description;
        std::size_t requests;
    };
    const std::string trusted = "https://auth.x.ai/oauth2/token";
    // A blank refresh token counts as missing, and the login fails although an access token
    // arrived. Answers without a usable code share one general code, whatever their status. The
    // foreign endpoint ends with 0 requests, so the device code is not sent there.
    const std::vector<Case> cases = {
        {"approved without refresh token", std::pair<std::uint16_t, std::string>{200, R"({"access_token":"at","refresh_token":"  "})"},
         trusted, "refresh_token_missing", "", 1},
        {"denied", std::pair<std::uint16_t, std::string>{400, R"({"error":"access_denied","error_description":" no thanks "})"},
         trusted, "access_denied", "no thanks", 1},
        {"2xx without token and without code", std::pair<std::uint16_t, std::string>{200, R"({})"}, trusted,
         "token_exchange_failed", "", 1},
        {"not JSON", std::pair<std::uint16_t, std::string>{502, "bad gateway"}, trusted, "token_exchange_failed", "", 1},
        {"transport failure", std::nullopt, trusted, "network_error", "", 1},
        {"untrusted token endpoint", std::nullopt, "https://auth.example.com/token", "Untrusted xAI OAuth endpoint", "", 0},
    };
    for (const auto& c : cases) {
        ScriptedTransport transport;
        // Without an answer the script stays empty. That gives the transport failure in one case
        // and goes unnoticed in the other, where nothing is sent.
        if (c.answer) transport.answer(c.answer->first, c.answer->second);
        auto outcome = poll_xai_device_token(XaiAuthorizationClient{}, transport, polled_record(c.endpoint), 5);
        auto* failed = std::get_if<xai_device_token::Failed>(&outcome);
        ASSERT_NE(failed, nullptr) << c.name;
        EXPECT_EQ(failed->code, c.code) << c.name;
        EXPECT_EQ(failed->description, c.description) << c.name;
        EXPECT_EQ(transport.requests.size(), c.requests) << c.name;
    }
}

TEST(XaiAuthorizationClient, RefreshOutcomes) {
    XaiDefaults defaults;
    const std::string endpoint = "https://auth.x.ai/oauth2/token";
    using namespace xai_refresh;
    {
        ScriptedTransport transport;
        // The empty refresh token in the answer must not replace the one in use, or the next
        // refresh would have nothing to send. The old one is carried over unchanged, blanks
        // included.
        transport.answer(200, R"({"access_token":"new-at","refresh_token":"","scope":"s"})");
        auto outcome = refresh_xai_oauth_token(XaiAuthorizationClient{}, transport, " old-rt ", endpoint);
        auto* refreshed = std::get_if<Refreshed>(&outcome);
        ASSERT_NE(refreshed, nullptr);
        EXPECT_EQ(refreshed->token["refresh_token"], " old-rt ");
        EXPECT_EQ(refreshed->token["access_token"], "new-at");
        EXPECT_EQ(refreshed->token["scope"], "s");
        const auto& fields = transport.requests.at(0).form_fields;
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"grant_type", "refresh_token"}));
        EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"refresh_token", " old-rt "}));
    }
    {
        ScriptedTransport transport;
        // When the answer does bring a new refresh token, it takes the place of the old one.
        transport.answer(200, R"({"access_token":"a","refresh_token":"rotated"})");
        auto outcome = refresh_xai_oauth_token(XaiAuthorizationClient{}, transport, "old", endpoint);
        EXPECT_EQ(std::get<Refreshed>(outcome).token["refresh_token"], "rotated");
    }
    {
        ScriptedTransport transport;
        auto outcome = refresh_xai_oauth_token(XaiAuthorizationClient{}, transport, "   ", endpoint);
        // No request could succeed with a blank token, so the user has to sign in again and
        // nothing is sent.
        EXPECT_EQ(std::get<ReauthenticationRequired>(outcome).code, "refresh_token_missing");
        EXPECT_TRUE(transport.requests.empty());
    }
    {
        ScriptedTransport transport;
        auto outcome = refresh_xai_oauth_token(XaiAuthorizationClient{}, transport, "rt", "https://evilx.ai/token");
        // A refused endpoint is a failure, not a call for a new sign-in, because the refresh token
        // itself may still be good. Status 0 means that no HTTP answer was involved.
        EXPECT_EQ(std::get<Failed>(outcome).code, "Untrusted xAI OAuth endpoint");
        EXPECT_EQ(std::get<Failed>(outcome).status, 0);
        EXPECT_TRUE(transport.requests.empty());
    }
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string kind;
        std::string text;
        // Compared only for the "failed" kind; the other two outcomes are checked by their text
        // alone.
        std::uint16_t failed_status;
    };
    // The status picks the outcome: 400 and 401 ask for a new sign-in, 403 reports denied access,
    // and the rest fail with their status. Text from the answer is used when there is some, with a
    // fixed code per outcome otherwise. A 200 without an access token is a failure too and keeps
    // its 200.
    const std::vector<Case> cases = {
        {401, R"({"error":"invalid_grant"})", "reauth", "invalid_grant", 0},
        {400, "not json", "reauth", "xai_refresh_failed", 0},
        {403, "not json", "denied", "xai_oauth_tier_denied", 0},
        {403, R"({"error_description":" tier too low "})", "denied", "tier too low", 0},
        {500, "not json", "failed", "refresh_failed", 500},
        {500, R"({"error":"server_error"})", "failed", "server_error", 500},
        {200, R"({"token_type":"Bearer"})", "failed", "refresh_failed", 200},
    };
    for (const auto& c : cases) {
        ScriptedTransport transport;
        transport.answer(c.status, c.body);
        auto outcome = refresh_xai_oauth_token(XaiAuthorizationClient{}, transport, "rt", endpoint);
        if (c.kind == "reauth") {
            // std::get throws when the outcome is of another kind, so a wrong outcome also fails
            // the test.
            EXPECT_EQ(std::get<ReauthenticationRequired>(outcome).code, c.text) << c.body;
        } else if (c.kind == "denied") {
            EXPECT_EQ(std::get<AccessDenied>(outcome).message, c.text) << c.body;
        } else {
            EXPECT_EQ(std::get<Failed>(outcome).code, c.text) << c.body;
            EXPECT_EQ(std::get<Failed>(outcome).status, c.failed_status) << c.body;
        }
    }
    // A transport failure is reported without a status.
    ScriptedTransport offline;
    auto outcome = refresh_xai_oauth_token(XaiAuthorizationClient{}, offline, "rt", endpoint);
    EXPECT_EQ(std::get<Failed>(outcome).code, "network_error");
    EXPECT_EQ(std::get<Failed>(outcome).status, 0);
}

TEST(XaiAuthorizationClient, RealTransportSendsFormsAndReportsNetworkErrorsPlainly) {
    XaiDefaults defaults;
    LoopbackHttpServer server;
    // Status 418 is an error status, yet the transport hands it back as a normal response. Judging
    // the status is left to the callers, which need the body of a 400 to read its error code.
    server.on("POST", "/token", LoopbackResponse::json(418, R"({"ok":true})"));
    HttpXaiAuthorizationTransport transport;
    auto response = transport.send(
        XaiAuthorizationClient{},
        {server.base_url() + "/token", {{"device_code", "a b+c&d=é"}, {"client_id", "id-1"}}, true});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 418);
    EXPECT_EQ(response->body, R"({"ok":true})");
    const auto request = server.requests().at(0);
    // Form encoding turns a space into "+", so a real "+" has to become %2B. "&" and "=" are
    // escaped because they separate fields, and "é" is sent as its two UTF-8 bytes. Fields keep
    // the order they were given in.
    EXPECT_EQ(request.body, "device_code=a+b%2Bc%26d%3D%C3%A9&client_id=id-1");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");

    // An answer that breaks off after its head was received, not sent.
    auto broken = LoopbackResponse::json(200, R"({"device_code":"dc","user_code":"UC"})");
    // Four bytes of the body arrive and then the connection ends. The status was already received
    // by then, which is why the error differs from a plain network failure.
    broken.cut_body_after = 4;
    // The queued answer is served in place of the fixed 418 reply for the same path.
    server.enqueue("POST", "/token", broken);
    auto unread = transport.send(XaiAuthorizationClient{}, {server.base_url() + "/token", {}, true});
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error(), "xAI returned an unreadable authorization response.");
    LoopbackResponse dropped;
    // Here the connection closes before any answer, so this counts as a network error.
    dropped.drop_connection = true;
    server.enqueue("POST", "/token", dropped);
    EXPECT_EQ(transport.send(XaiAuthorizationClient{}, {server.base_url() + "/token", {}, true}).error(),
              "network_error");

    // The address is taken while the server still runs; after the stop nothing listens on it and
    // connecting fails.
    const auto closed = server.base_url() + "/token";
    server.stop();
    // The last field is false, so this is a GET, and it reports the failure with the same code as
    // the POST above.
    auto offline = transport.send(XaiAuthorizationClient{}, {closed, {}, false});
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error(), "network_error");
}

}  // namespace
}  // namespace orvel
