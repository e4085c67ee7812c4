/*
 * Calls the account service client against a loopback fake service and pins down its error
 * wording, the requests it sends and the base URLs it accepts. A typical test queues a canned
 * answer for one path, calls the client function that posts there and checks the result. A queued
 * answer serves one request; with nothing queued the fake answers from its own accounts and
 * sessions, so the queueing has to come before the call it is meant for. The fixture points the
 * client at the fake through ORVEL_ACCOUNT_SERVICE_URL, while the tests for token parsing and URL
 * settings run without a server.
 */
#include <gtest/gtest.h>

#include "account/account_service_client.h"
#include "account_test_support.h"
#include "fixtures/fake_account_service.h"

namespace orvel {
namespace {

using testing::FakeAccountService;
using testing::LoopbackResponse;
using testing::ScopedEnvironment;

class AccountServiceClientTest : public ::testing::Test {
protected:
    // The fake checks sign-ins against this account when no answer is queued, so an email that
    // differs by one space is already refused with 401.
    AccountServiceClientTest() : url_("ORVEL_ACCOUNT_SERVICE_URL", service_.base_url()) {
        service_.add_account({42, "ann@example.org", "pa ss", "ann"});
    }
    // Must stay declared before url_: members are built in declaration order, and url_ is set from
    // service_.base_url(). Swapped, the constructor would ask an object that does not exist yet
    // for its address.
    FakeAccountService service_;
    ScopedEnvironment url_;
};

// One canned login answer and what the client must make of it. The status and body go out as they
// stand here, so a row can hold broken JSON or an unusual status code.
struct ReaderCase {
    int status;
    std::string body;
    std::string_view error;  // empty: success; ends with "..." when only the start is fixed
};

// The rows fix how the reader decides. The body has to parse first, so an empty 204 fails although
// its status means success. A 2xx answer then passes unless "ok" is the boolean false: "ok":"x", a
// missing "ok" and even an array go through, and 299 with an "error" string is still a success.
// Outside 2xx the call fails even with "ok":true. The text comes from a string "error", or from a
// string "message" when there is no "error"; an "error" object leads to the general wording. A
// repeated key counts as non-JSON.
const ReaderCase reader_cases[] = {
    {200, R"({"ok":false,"error":"Account locked."})", "Account locked. (200 OK)"},
    {200, R"({"ok":"x","a":1})", ""},
    {200, R"({"a":1})", ""},
    {200, R"([1,2])", ""},
    {201, R"({"ok":true})", ""},
    {500, R"({"error":{"code":"boom"},"message":"not consulted"})", "Vaskerune request failed. (500 Internal Server Error)"},
    {500, R"({"message":"Down for maintenance."})", "Down for maintenance. (500 Internal Server Error)"},
    {503, R"({"message":7})", "Vaskerune request failed. (503 Service Unavailable)"},
    {400, R"({"ok":true})", "Vaskerune request failed. (400 Bad Request)"},
    {401, R"({"ok":false,"error":"Invalid email or password."})", "Invalid email or password. (401 Unauthorized)"},
    {599, R"({"error":"odd"})", "odd (599 <unknown status code>)"},
    {299, R"({"error":"not read on success"})", ""},
    {204, "", "Vaskerune returned non-JSON response (204 No Content): ..."},
    {502, "<html>bad gateway</html>", "Vaskerune returned non-JSON response (502 Bad Gateway): ..."},
    {200, R"({"ok":true,"ok":false})", "Vaskerune returned non-JSON response (200 OK): ..."},
};

// Drops the three dots and compares the rest as a prefix, so "... (200 OK): ..." still checks
// everything up to and including the space after the colon. This leaves the parser's own wording
// free to vary. Without the dots the whole text has to match.
void expect_error(const std::string& actual, std::string_view expected) {
    if (expected.ends_with("..."))
        EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 3))) << actual;
    else
        EXPECT_EQ(actual, expected);
}

TEST_F(AccountServiceClientTest, ReaderTable) {
    for (const auto& c : reader_cases) {
        // The rows share one test body, so the trace is what tells which status and body a failure
        // belongs to.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        service_.server().enqueue("POST", testing::kFakeLoginPath, LoopbackResponse::json(c.status, c.body));
        auto answer = request_account_sign_in("ann@example.org", "pa ss");
        if (c.error.empty()) {
            // Stops here on a failure, because the next line reads the value, which an error
            // result does not have.
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // Both sides are dumped from parsed JSON, so the comparison covers the content and not
            // the spacing of the text that was sent.
            EXPECT_EQ(answer->dump(), nlohmann::json::parse(c.body).dump());
        } else {
            ASSERT_FALSE(answer.has_value());
            expect_error(answer.error(), c.error);
        }
    }
}

TEST_F(AccountServiceClientTest, SignInSendsTheFourMembersAndNoAuthorization) {
    // Nothing is queued here, so the fake itself compares the email. The leading space makes it
    // unknown, and the 401 shows that the client did not trim it.
    auto answer = request_account_sign_in(" ann@example.org", "pa ss").error();
    EXPECT_EQ(answer, "Invalid email or password. (401 Unauthorized)");  // the identifier is passed through as typed
    auto requests = service_.server().requests();
    // Has to hold before requests[0] is read, and also shows that a refused sign-in is not tried
    // again.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/auth/login");
    // Compared as text, so this fixes the order of the members and the absence of spaces as well
    // as the values.
    EXPECT_EQ(request.body,
              R"({"email":" ann@example.org","password":"pa ss","device_name":"ORVEL OS Desktop","device_id":"orvel-os-desktop"})");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "ORVEL-OS/0.1");
    // nullopt means that the header is absent, which is a stricter check than an empty value.
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    EXPECT_EQ(request.header("cookie"), std::nullopt);
}

TEST_F(AccountServiceClientTest, SignInAnswerIsReturnedWhole) {
    auto answer = request_account_sign_in("ann@example.org", "pa ss").value();
    EXPECT_EQ(answer["account"]["id"], 42);
    EXPECT_EQ(answer["account"]["username"], "ann");
    // The fake knows this token as one of its live sessions, so the token came through the client
    // unchanged.
    EXPECT_TRUE(service_.is_live(answer["access_token"].get<std::string>()));
}

// One canned sign-out answer. When error is set, outcome is left empty and not looked at, since
// the call then yields no outcome at all.
struct SignOutCase {
    int status;
    std::string body;
    AccountSignOutOutcome outcome;
    std::string_view error;  // transport or reading error instead of an outcome
};

// A 2xx answer means revoked unless "ok" is the boolean false. With 401 the error code is looked
// at first: invalid_mobile_session counts as revoked, as there is no session left to end, and
// expired_mobile_token gets an outcome of its own so that a caller can refresh. The same codes
// under 403 are plain rejections. The text of a rejection is taken from error.message, then a
// string "error", then "message", then the general wording; values of another type, such as
// "message":5, are passed over.
const SignOutCase sign_out_cases[] = {
    {200, R"({})", AccountSignOutOutcome::revoked(), ""},
    {200, R"({"ok":"yes"})", AccountSignOutOutcome::revoked(), ""},
    {200, R"({"ok":false,"message":"Not now."})", AccountSignOutOutcome::rejected("Not now. (200 OK)"), ""},
    {401, R"({"error":{"code":"invalid_mobile_session"}})", AccountSignOutOutcome::revoked(), ""},
    {401, R"({"error":{"code":"expired_mobile_token"}})", AccountSignOutOutcome::access_token_expired(), ""},
    {401, R"({"error":{"code":"other","message":"Pointer wins."},"message":"m"})",
     AccountSignOutOutcome::rejected("Pointer wins. (401 Unauthorized)"), ""},
    {401, R"({"error":"Plain error.","message":"m"})", AccountSignOutOutcome::rejected("Plain error. (401 Unauthorized)"),
     ""},
    {401, R"({"message":"Only message."})", AccountSignOutOutcome::rejected("Only message. (401 Unauthorized)"), ""},
    {401, R"({})", AccountSignOutOutcome::rejected("Vaskerune sign-out failed. (401 Unauthorized)"), ""},
    {401, R"({"error":{"code":7,"message":5}})", AccountSignOutOutcome::rejected("Vaskerune sign-out failed. (401 Unauthorized)"),
     ""},
    {403, R"({"error":{"code":"expired_mobile_token","message":"Expired."}})",
     AccountSignOutOutcome::rejected("Expired. (403 Forbidden)"), ""},
    {403, R"({"error":{"code":"invalid_mobile_session"}})",
     AccountSignOutOutcome::rejected("Vaskerune sign-out failed. (403 Forbidden)"), ""},
    {500, R"({"message":"Down."})", AccountSignOutOutcome::rejected("Down. (500 Internal Server Error)"), ""},
    {204, "", {}, "Vaskerune returned non-JSON sign-out response (204 No Content): ..."},
};

TEST_F(AccountServiceClientTest, SignOutClassifierTable) {
    for (const auto& c : sign_out_cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        service_.server().enqueue("POST", testing::kFakeLogoutPath, LoopbackResponse::json(c.status, c.body));
        auto outcome = request_account_sign_out("token-1");
        // An answer that was read but refused is still a value here, of the rejected kind. The
        // error side is left for answers that could not be fetched or parsed.
        if (c.error.empty()) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            EXPECT_EQ(outcome->kind, c.outcome.kind);
            // The message is compared for revoked and expired outcomes too, so they may not pick
            // up text from the answer.
            EXPECT_EQ(outcome->message, c.outcome.message);
        } else {
            ASSERT_FALSE(outcome.has_value());
            expect_error(outcome.error(), c.error);
        }
    }
    // Runs over the requests of all rows at once, since the server keeps what it received. The
    // token travels in the header and the body stays empty.
    for (const auto& request : service_.server().requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer token-1");
        EXPECT_EQ(request.body, "");
        EXPECT_EQ(request.header("user-agent"), "ORVEL-OS/0.1");
    }
}

// Follows revoke_account_session, which turns the sign-out outcomes into success or an error text:
// revoked becomes success, while expired and rejected become errors.
TEST_F(AccountServiceClientTest, RevocationAgainstTheFakeService) {
    const auto session = service_.issue_session(42);
    EXPECT_TRUE(revoke_account_session(session.access_token).has_value());
    EXPECT_FALSE(service_.is_live(session.access_token));
    // Already gone: still success.
    EXPECT_TRUE(revoke_account_session(session.access_token).has_value());

    const auto expired = service_.issue_session(42);
    service_.expire_access_token(expired.access_token);
    EXPECT_EQ(revoke_account_session(expired.access_token).error(), "Vaskerune access token expired before sign-out.");
    // The expired token ended nothing: the session is still live on the service, so a caller has
    // to refresh it and revoke again, as the next test does.
    EXPECT_TRUE(service_.is_live(expired.access_token));

    // The queued answer is used before the fake looks at the token, which is why the same expired
    // token now gives a 500. The text of a rejection is passed on without a further prefix.
    service_.server().enqueue("POST", testing::kFakeLogoutPath,
                              LoopbackResponse::json(500, R"({"error":"Try later."})"));
    EXPECT_EQ(revoke_account_session(expired.access_token).error(), "Try later. (500 Internal Server Error)");
}

// Walks the way out of an expired access token: refresh with the stored refresh token, then revoke
// with the new access token.
TEST_F(AccountServiceClientTest, ExpiredAccessTokenIsRevokedAfterARefresh) {
    const auto issued = service_.issue_session(42);
    service_.expire_access_token(issued.access_token);
    // "x" and "y" stand where the two expiry times go. They are no dates, and the refresh succeeds
    // all the same, so it does not depend on reading them.
    const AccountSessionSecret stored{42, issued.access_token, issued.refresh_token, "Bearer", "x", "y"};

    const AccountSessionSecret renewed = refresh_account_session_for_sign_out(stored).value();
    EXPECT_EQ(renewed.account_id, 42);
    EXPECT_NE(renewed.access_token, issued.access_token);
    EXPECT_EQ(stored.access_token, issued.access_token);  // the given session is untouched
    EXPECT_TRUE(revoke_account_session(renewed.access_token).has_value());
    // Zero rather than one: the refresh replaced the old session instead of adding a second one
    // beside it.
    EXPECT_EQ(service_.live_sessions().size(), 0u);

    const auto requests = service_.server().requests();
    // The revocation has left a request of its own, so the count is a lower bound and just the
    // first request, the refresh, is examined.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/auth/refresh");
    // The token is pasted into the expected text unescaped, which works as long as the fake issues
    // tokens without quotes or backslashes.
    EXPECT_EQ(requests[0].body, R"({"refresh_token":")" + issued.refresh_token + R"("})");
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST_F(AccountServiceClientTest, RefreshChecksTheAnsweredAccount) {
    struct Case {
        std::string account;
        std::string_view error;
    };
    // The answered id is compared when it is an integer that fits in 64 signed bits. A missing id,
    // 42.5, the string "43" and 18446744073709551615, which is 2^64 - 1, do not count as an id,
    // and the session keeps the stored 42. The readable ids 43 and -42 differ from 42 and make the
    // refresh fail.
    const Case cases[] = {
        {R"({"id":42})", ""},
        {R"({})", ""},
        {R"({"id":42.5})", ""},
        {R"({"id":"43"})", ""},
        {R"({"id":18446744073709551615})", ""},
        {R"({"id":43})", "Vaskerune refresh returned a different account authority."},
        {R"({"id":-42})", "Vaskerune refresh returned a different account authority."},
    };
    const AccountSessionSecret stored{42, "old-access", "old-refresh", "Bearer", "x", "y"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        // The account text is spliced into the answer as raw JSON, so a row can hold numbers that
        // would not survive a C++ integer type.
        service_.server().enqueue(
            "POST", testing::kFakeRefreshPath,
            LoopbackResponse::json(200, R"({"access_token":"new-access","refresh_token":"new-refresh","account":)" +
                                            c.account + "}"));
        auto renewed = refresh_account_session_for_sign_out(stored);
        if (c.error.empty()) {
            ASSERT_TRUE(renewed.has_value()) << renewed.error();
            EXPECT_EQ(renewed->account_id, 42);
            EXPECT_EQ(renewed->access_token, "new-access");
        } else {
            EXPECT_EQ(renewed.error(), c.error);
        }
    }
    // A token made up of spaces counts as missing, even in a 200 answer.
    service_.server().enqueue("POST", testing::kFakeRefreshPath,
                              LoopbackResponse::json(200, R"({"access_token":"  ","refresh_token":"r"})"));
    EXPECT_EQ(refresh_account_session_for_sign_out(stored).error(), "Vaskerune response did not include access_token.");
    // The queued answer was used up by the call above. This one reaches the fake itself, which
    // never issued "old-refresh" and refuses it.
    EXPECT_EQ(refresh_account_session_for_sign_out(stored).error(), "Refresh token is invalid. (401 Unauthorized)");
}

TEST(AccountSessionTokens, DefaultsAndLifetimes) {
    // A fixed time makes the expected dates exact: a lifetime of 60 seconds has to give 10:16:30.
    const FixedClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1772360130))};  // 2026-03-01T10:15:30Z
    struct Case {
        std::string answer;
        std::string_view token_type, expires_at, refresh_expires_at;
    };
    // Without usable lifetimes the access token gets 15 minutes, 10:15:30 to 10:30:30, and the
    // refresh token 30 days, March 1 to March 31. A fraction, a string or 9223372036854775808, one
    // past the signed 64-bit maximum, falls back to these. A negative integer is taken as it is,
    // so -60 gives a time already past. For token_type any string is kept, even an empty one, and
    // the number 7 gives "Bearer".
    const Case cases[] = {
        {R"({"refresh_token":"r"})", "Bearer", "2026-03-01T10:30:30Z", "2026-03-31T10:15:30Z"},
        {R"({"refresh_token":"r","expires_in":-60,"refresh_expires_in":60})", "Bearer", "2026-03-01T10:14:30Z",
         "2026-03-01T10:16:30Z"},
        {R"({"refresh_token":"r","expires_in":3600.5,"refresh_expires_in":"60"})", "Bearer", "2026-03-01T10:30:30Z",
         "2026-03-31T10:15:30Z"},
        {R"({"refresh_token":"r","expires_in":9223372036854775808})", "Bearer", "2026-03-01T10:30:30Z",
         "2026-03-31T10:15:30Z"},
        {R"({"refresh_token":"r","token_type":""})", "", "2026-03-01T10:30:30Z", "2026-03-31T10:15:30Z"},
        {R"({"refresh_token":"r","token_type":7})", "Bearer", "2026-03-01T10:30:30Z", "2026-03-31T10:15:30Z"},
        {R"({"refresh_token":"r","token_type":"mac"})", "mac", "2026-03-01T10:30:30Z", "2026-03-31T10:15:30Z"},
        // Lifetimes past what a date can hold are kept within the writable years.
        {R"({"refresh_token":"r","expires_in":9223372036854775807,"refresh_expires_in":-9223372036854775808})",
         "Bearer", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The account id and access token come from the caller; the answer supplies the refresh
        // token, the type and the lifetimes.
        auto session = parse_account_session_tokens(nlohmann::json::parse(c.answer), 7, "access", clock);
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_EQ(session->account_id, 7);
        EXPECT_EQ(session->access_token, "access");
        EXPECT_EQ(session->refresh_token, "r");
        EXPECT_EQ(session->token_type, c.token_type);
        EXPECT_EQ(session->expires_at, c.expires_at);
        EXPECT_EQ(session->refresh_expires_at, c.refresh_expires_at);
    }
}

TEST(AccountSessionTokens, RefreshTokenIsRequired) {
    // A missing, blank or non-string refresh token gives one and the same error, and so does an
    // answer that is an array and has no members to look up.
    for (const char* answer : {R"({})", R"({"refresh_token":"  "})", R"({"refresh_token":5})", R"([])"})
        EXPECT_EQ(parse_account_session_tokens(nlohmann::json::parse(answer), 7, "a").error(),
                  "Vaskerune response did not include refresh_token.")
            << answer;
    // Kept as received, untrimmed.
    EXPECT_EQ(require_account_response_field(nlohmann::json::parse(R"({"k":" v "})"), "k").value(), " v ");
}

TEST_F(AccountServiceClientTest, StalledServerIsCutAtTheTimeOut) {
    // Shortens the client's time-out for this scope, so that three stalled requests do not each
    // take the full default time.
    ScopedAccountServiceTimeoutForTesting short_timeout(std::chrono::milliseconds(300));
    LoopbackResponse stalled = LoopbackResponse::json(200, R"({"ok":true})");
    // An answer that never comes in the case's time: only the time-out can end the wait.
    stalled.delay = testing::kPatience;
    service_.server().enqueue("POST", testing::kFakeLoginPath, stalled);
    // The steady clock is not moved by changes to the system time, which could otherwise falsify
    // the measured wait.
    const auto started = std::chrono::steady_clock::now();
    auto answer = request_account_sign_in("ann@example.org", "pa ss");
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Unable to reach Vaskerune sign-in: ")) << answer.error();
    // Far above the 300 milliseconds, so a busy machine does not make the test fail.
    EXPECT_LT(waited, std::chrono::seconds(30));

    // A body that stops half-way is cut too, as a body that could not be read.
    LoopbackResponse trickle;
    // The head and the first half of the JSON arrive before the pause. The service was therefore
    // reached, and the error speaks of reading instead of reaching.
    trickle.chunks = {R"({"ok":)", "true}"};
    trickle.chunk_delay = testing::kPatience;
    service_.server().enqueue("POST", testing::kFakeLogoutPath, trickle);
    EXPECT_TRUE(request_account_sign_out("t").error().starts_with("Unable to read Vaskerune sign-out response: "));

    // The stalled answer is used again for the refresh, which has its own wording for a service
    // that did not answer.
    service_.server().enqueue("POST", testing::kFakeRefreshPath, stalled);
    EXPECT_TRUE(refresh_account_session_for_sign_out({42, "a", "r", "Bearer", "x", "y"})
                    .error()
                    .starts_with("Unable to refresh Vaskerune session for sign-out: "));
}

// A connection that closes before any answer is a service not reached; one that closes
// after the head, part of the body sent, is an answer that could not be read.
TEST_F(AccountServiceClientTest, ABodyThatBreaksOffIsAReadFailureNotAnUnreachableService) {
    LoopbackResponse dropped;
    dropped.drop_connection = true;
    // Whole, this body would satisfy the three calls, tokens included, so the cut is the one
    // reason for them to fail.
    LoopbackResponse broken = LoopbackResponse::json(200, R"({"ok":true,"access_token":"a","refresh_token":"r"})");
    // Six bytes are {"ok": and nothing after it, so the head has arrived and the value is missing.
    broken.cut_body_after = 6;
    struct Case {
        std::string_view path;
        // The calls return different types; wrapping them down to their error text lets one loop
        // handle all three.
        std::function<std::string()> call;
        std::string_view unreachable;
        std::string_view unreadable;
    };
    // Sign-in and refresh share the wording for an unreadable body, while sign-out has its own.
    // The wording for an unreachable service differs in each.
    const std::vector<Case> cases = {
        {testing::kFakeLoginPath, [] { return request_account_sign_in("ann@example.org", "pa ss").error(); },
         "Unable to reach Vaskerune sign-in: ", "Unable to read Vaskerune response: "},
        {testing::kFakeLogoutPath, [] { return request_account_sign_out("t").error(); },
         "Unable to reach Vaskerune sign-out: ", "Unable to read Vaskerune sign-out response: "},
        {testing::kFakeRefreshPath,
         [] { return refresh_account_session_for_sign_out({42, "a", "r", "Bearer", "x", "y"}).error(); },
         "Unable to refresh Vaskerune session for sign-out: ", "Unable to read Vaskerune response: "},
    };
    for (const auto& c : cases) {
        service_.server().enqueue("POST", std::string(c.path), dropped);
        const auto unreachable = c.call();
        EXPECT_TRUE(unreachable.starts_with(c.unreachable)) << unreachable;
        // Queued after the first call has used up the dropped connection, so each call meets the
        // answer meant for it.
        service_.server().enqueue("POST", std::string(c.path), broken);
        const auto unreadable = c.call();
        EXPECT_TRUE(unreadable.starts_with(c.unreadable)) << unreadable;
        // The cause follows the fixed words.
        EXPECT_GT(unreadable.size(), c.unreadable.size()) << unreadable;
    }
}

TEST(AccountServiceClient, DefaultTimeOutIsTwentySeconds) {
    ScopedEnvironment url("ORVEL_ACCOUNT_SERVICE_URL", std::nullopt);
    // Read from the built client, so the test neither sends a request nor waits.
    EXPECT_EQ(build_account_api_client().value().total_timeout, std::chrono::seconds(20));
}

TEST(AccountServiceClient, BaseUrlSetting) {
    struct Case {
        std::optional<std::string> configured;
        std::string_view base_url;  // empty: refused
    };
    const Case cases[] = {
        {std::nullopt, "https://accounts.vaskerune.com"},
        {"", "https://accounts.vaskerune.com"},
        {"https://accounts.example.org", "https://accounts.example.org"},
        {"https://accounts.example.org:8443", "https://accounts.example.org:8443"},
        {"http://127.0.0.1:5123", "http://127.0.0.1:5123"},
        {"http://localhost:5123", "http://localhost:5123"},
        {"http://[::1]:5123", "http://[::1]:5123"},
        {"http://accounts.example.org", ""},
        {"http://127.0.0.1.example.org", ""},
        {"https://accounts.example.org/", ""},
        {"https://accounts.example.org/api", ""},
        {"https://user@accounts.example.org", ""},
        {"ftp://accounts.example.org", ""},
        {"accounts.example.org", ""},
    };
    for (const auto& c : cases) {
        ScopedEnvironment url("ORVEL_ACCOUNT_SERVICE_URL", c.configured);
        auto client = build_account_api_client();
        if (c.base_url.empty()) {
            // Reading configured is fine here, because the row without a value expects the default
            // URL and takes the other branch.
            ASSERT_FALSE(client.has_value()) << *c.configured;
            EXPECT_TRUE(client.error().starts_with("Unable to create Vaskerune API client: ")) << client.error();
        } else {
            ASSERT_TRUE(client.has_value()) << client.error();
            EXPECT_EQ(client->base_url, c.base_url);
        }
    }
    // A refused URL stops a real sign-in with the same error, before there is a client that could
    // send the password.
    ScopedEnvironment url("ORVEL_ACCOUNT_SERVICE_URL", "http://accounts.example.org");
    EXPECT_TRUE(request_account_sign_in("a", "secret-password").error().starts_with("Unable to create Vaskerune API client: "));
}

TEST_F(AccountServiceClientTest, TokensAndPasswordNeverReachAnErrorText) {
    const std::string secret = "tok-SECRET-value";
    // nlohmann's parse errors quote the text read last, which in bodies like these can be the
    // token. The client may report that parsing failed but may not pass such a quotation on.
    const std::string bodies[] = {
        R"({"access_token":")" + secret,                       // cut off
        R"({"access_token":")" + secret + R"(" "x":1})",       // missing comma
        R"({"access_token":")" + secret + R"(",})",            // trailing comma
        "tok-SECRET-value",
    };
    for (const auto& body : bodies) {
        service_.server().enqueue("POST", testing::kFakeLoginPath, LoopbackResponse::json(200, body));
        auto answer = request_account_sign_in("ann@example.org", "secret-password");
        ASSERT_FALSE(answer.has_value());
        // Looks for the middle part of the token, so an error that quotes the token cut short is
        // noticed as well.
        EXPECT_EQ(answer.error().find("SECRET"), std::string::npos) << answer.error();
        EXPECT_EQ(answer.error().find("secret-password"), std::string::npos) << answer.error();
        service_.server().enqueue("POST", testing::kFakeLogoutPath, LoopbackResponse::json(401, body));
        // The token is sent as the bearer and also comes back in the body, so both ways into the
        // error text are covered.
        auto outcome = request_account_sign_out(secret);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().find("SECRET"), std::string::npos) << outcome.error();
    }
    // Nothing listens there any more: a transport error names no token either.
    service_.server().stop();
    // Has to come after the loop, whose requests need the server running.
    auto unreachable = request_account_sign_out(secret);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with("Unable to reach Vaskerune sign-out: "));
    EXPECT_EQ(unreachable.error().find("SECRET"), std::string::npos) << unreachable.error();
}

}  // namespace
}  // namespace orvel
