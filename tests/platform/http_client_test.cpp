/*
 * Drives send() against a real HTTP server on the loopback interface. A test first registers or
 * queues answers, then sends, then checks the response and, where it matters, what the server
 * received. HTTP statuses of any kind come back as responses; errors are left for transport
 * failures, time-outs, limits, refused input and callbacks that stop the transfer. Timing tests
 * leave wide gaps between the bound and the server's delay so that a slow machine does not change
 * the outcome.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/loopback_http_server.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace orvel::platform {
namespace {

using orvel::testing::LoopbackHttpServer;
using orvel::testing::LoopbackResponse;
using namespace std::chrono_literals;

class HttpClient : public ::testing::Test {
protected:
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
    // Ignoring it lets such a write fail with an error instead.
    void SetUp() override { ignore_sigpipe_process_wide(); }
    // Belongs to the fixture, so routes, queued answers and request counts start afresh in each
    // test.
    LoopbackHttpServer server;
};

TEST_F(HttpClient, ReturnsStatusHeadersAndBodyAndSendsTheRequestAsGiven) {
    server.on("POST", "/api/v1/auth/login", [](const auto& request) {
        auto answer = LoopbackResponse::json(201, R"({"echo":)" + request.body + "}");
        // The padding has to be gone when the client hands the value out, and the look-up below
        // uses another case than the one sent.
        answer.headers.push_back({"X-Request-Id", "  r-17 "});
        return answer;
    });
    auto response = send({.method = "POST",
                          .url = server.base_url() + "/api/v1/auth/login?x=1",
                          .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                          .body = R"({"email":"a@b"})",
                          .user_agent = "ORVEL-OS/0.1"});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"echo":{"email":"a@b"}})");
    EXPECT_EQ(response->header("X-REQUEST-ID").value_or("?"), "r-17");
    EXPECT_EQ(response->header("content-type").value_or("?"), "application/json");
    for (const auto& header : response->headers)
        for (char c : header.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << header.name;

    ASSERT_EQ(server.request_count(), 1u);
    auto received = server.requests().front();
    EXPECT_EQ(received.method, "POST");
    // The route was registered without a query; the server splits "?x=1" off before matching and
    // reports it separately.
    EXPECT_EQ(received.path, "/api/v1/auth/login");
    EXPECT_EQ(received.query, "x=1");
    EXPECT_EQ(received.body, R"({"email":"a@b"})");
    EXPECT_EQ(received.header("user-agent").value_or("?"), "ORVEL-OS/0.1");
    EXPECT_EQ(received.header("authorization").value_or("?"), "Bearer t");
    EXPECT_EQ(received.header("content-type").value_or("?"), "application/json");
    EXPECT_FALSE(received.header("cookie").has_value());
}

TEST_F(HttpClient, AnyStatusIsAResponseNotAnError) {
    // Queued answers for one path are used up in order, so the statuses in the loop must follow
    // the order of these calls. Of the four, only 204 counts as success, and the 302 is returned,
    // not followed.
    server.enqueue("*", "/answer", LoopbackResponse::json(404, R"({"error":"gone"})"));
    server.enqueue("*", "/answer", LoopbackResponse::json(500, ""));
    server.enqueue("*", "/answer", LoopbackResponse{.status = 204});
    server.enqueue("*", "/answer", LoopbackResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}});
    for (int expected : {404, 500, 204, 302}) {
        auto response = send({.url = server.base_url() + "/answer"});
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, expected);
        EXPECT_EQ(response->is_success(), expected == 204);
    }
    // A POST without a body still says so, and the unrouted path gets the fallback 404.
    auto empty_post = send({.method = "POST", .url = server.base_url() + "/none"});
    ASSERT_TRUE(empty_post.has_value()) << empty_post.error();
    EXPECT_EQ(empty_post->status, 404);
    // Without this header a server could not tell an empty POST body from one whose length was
    // left out.
    EXPECT_EQ(server.requests().back().header("content-length").value_or("?"), "0");
}

TEST_F(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    server.on("GET", "/old", LoopbackResponse{.status = 301, .headers = {{"Location", "/new"}}});
    server.on("GET", "/new", LoopbackResponse::text(200, "here"));
    auto stay = send({.url = server.base_url() + "/old"});
    ASSERT_TRUE(stay.has_value());
    EXPECT_EQ(stay->status, 301);
    auto follow = send({.url = server.base_url() + "/old", .follow_redirects = true});
    ASSERT_TRUE(follow.has_value()) << follow.error();
    EXPECT_EQ(follow->status, 200);
    EXPECT_EQ(follow->body, "here");
    EXPECT_FALSE(follow->header("location").has_value());  // headers of the final answer only
}

TEST_F(HttpClient, TotalTimeOutIsATransportError) {
    server.on("GET", "/slow", LoopbackResponse{.status = 200, .body = "late", .delay = 60s});
    auto started = std::chrono::steady_clock::now();
    auto response = send({.url = server.base_url() + "/slow", .total_timeout = 300ms});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().starts_with("HTTP request timed out: ")) << response.error();
    // Well short of the answer's 60 s delay: the bound, not the answer, ended the call.
    EXPECT_LT(elapsed, 30s);

    // The time-out also covers a body that trickles in.
    server.on("GET", "/trickle",
              LoopbackResponse{.status = 200, .chunks = {"a", "b", "c", "d"}, .chunk_delay = 200ms});
    auto trickle = send({.url = server.base_url() + "/trickle", .total_timeout = 300ms});
    ASSERT_FALSE(trickle.has_value());
    EXPECT_TRUE(trickle.error().starts_with("HTTP request timed out: ")) << trickle.error();
}

TEST_F(HttpClient, TransportFailuresAreErrors) {
    // Taken while the server is up; after stop() nothing listens on that port and the connection
    // is refused.
    const std::string url = server.base_url() + "/";
    server.stop();
    auto refused = send({.url = url});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();

    // Accepts the request and then closes without answering. The wording of that error is left
    // open; only the failure is checked.
    LoopbackHttpServer dropping;
    dropping.on("GET", "/", LoopbackResponse{.drop_connection = true});
    auto dropped = send({.url = dropping.base_url() + "/"});
    ASSERT_FALSE(dropped.has_value());

    struct Case {
        HttpRequest request;
        std::string error_start;
    };
    // Schemes other than HTTP fail even when well formed. CR and LF in a header value, a colon in
    // a header name and a space in a method are refused because each would change the structure of
    // the request on the wire.
    const Case cases[] = {
        {{.url = "not a url"}, "HTTP request failed: "},
        {{.url = "file:///etc/passwd"}, "HTTP request failed: "},
        {{.url = "ftp://127.0.0.1/"}, "HTTP request failed: "},
        {{.url = dropping.base_url() + "/", .headers = {{"X-Injected", "a\r\nEvil: 1"}}}, "Invalid HTTP header"},
        {{.url = dropping.base_url() + "/", .headers = {{"Bad:Name", "a"}}}, "Invalid HTTP header"},
        {{.method = "GET /x", .url = dropping.base_url() + "/"}, "Invalid HTTP method"},
    };
    for (const auto& c : cases) {
        auto response = send(c.request);
        ASSERT_FALSE(response.has_value()) << c.request.url;
        EXPECT_TRUE(response.error().starts_with(c.error_start)) << response.error();
    }
    // The one request counted is the dropped GET, which was therefore not retried either.
    EXPECT_EQ(dropping.request_count(), 1u);  // the refused headers never left
}

TEST_F(HttpClient, StreamsTheBodyAndStopsWhenTheCallbackSaysSo) {
    server.on("GET", "/stream",
              LoopbackResponse{.status = 200, .chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"},
                               .chunk_delay = 30ms});
    std::string streamed;
    int calls = 0;
    auto response = send({.url = server.base_url() + "/stream", .on_body_chunk = [&](std::string_view chunk) {
                              streamed.append(chunk);
                              ++calls;
                              return true;
                          }});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(streamed, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
    // Chunks may arrive joined in one read, so the number of calls is only bounded from below; the
    // joined text is what must match exactly.
    EXPECT_GE(calls, 2);
    // A body handed to the callback is not collected a second time.
    EXPECT_TRUE(response->body.empty());

    std::string first;
    auto aborted = send({.url = server.base_url() + "/stream", .on_body_chunk = [&](std::string_view chunk) {
                             first.append(chunk);
                             return false;
                         }});
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error(), "HTTP request aborted while reading the body");
    // Returning false ends the transfer with an error, and the callback is not called again for
    // the later chunks.
    EXPECT_EQ(first, "data: 1\n\n");
}

TEST_F(HttpClient, IdleBoundCancellationAndHead) {
    server.on("GET", "/drip",
              LoopbackResponse{.status = 207, .chunks = {"a", "b", "c", "d", "e"}, .chunk_delay = 100ms});
    server.on("GET", "/stall", LoopbackResponse{.status = 200, .chunks = {"a", "b"}, .chunk_delay = 20s});
    // Silences shorter than the bound never end a transfer, however long it lasts.
    int head_status = 0;
    std::string seen_at_head;
    std::string streamed;
    auto drip = send({.url = server.base_url() + "/drip",
                      .on_body_chunk = [&](std::string_view chunk) { streamed.append(chunk); return true; },
                      .on_head = [&](int status) { head_status = status; seen_at_head = streamed; },
                      .idle_timeout = 5s});
    ASSERT_TRUE(drip.has_value()) << drip.error();
    EXPECT_EQ(streamed, "abcde");
    EXPECT_EQ(head_status, 207);
    EXPECT_EQ(seen_at_head, "");

    // The first chunk arrives, then 20 s of silence begin. The idle bound ends the call after 300
    // ms, and the message names that bound.
    auto stalled = send({.url = server.base_url() + "/stall", .on_body_chunk = [](std::string_view) { return true; },
                         .idle_timeout = 300ms});
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error(), "HTTP request timed out: no data received for 300 ms");

    // Cancelled once the answer began, in the 20 s silence before its second chunk.
    const auto started = std::chrono::steady_clock::now();
    std::string before_cancel;
    auto cancelled = send({.url = server.base_url() + "/stall",
                           .on_body_chunk = [&](std::string_view chunk) { before_cancel.append(chunk); return true; },
                           .should_cancel = [&] { return !before_cancel.empty(); }});
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "HTTP request cancelled");
    EXPECT_EQ(before_cancel, "a");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(HttpClient, RefusesABodyPastTheLimit) {
    server.on("GET", "/big", LoopbackResponse::text(200, std::string(100'000, 'x')));
    auto limited = send({.url = server.base_url() + "/big", .max_body_bytes = 1000});
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error(), "HTTP response body exceeds 1000 bytes");
    // The limit is inclusive: a body of exactly 100,000 bytes passes with a bound of 100,000.
    auto exact = send({.url = server.base_url() + "/big", .max_body_bytes = 100'000});
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->body.size(), 100'000u);
}

TEST_F(HttpClient, HeadCallbackSeesHeadersAndMayRefuseTheBodyUnread) {
    server.on("GET", "/big", LoopbackResponse::text(200, std::string(5'000'000, 'x')));
    server.on("GET", "/empty", LoopbackResponse::text(204, ""));
    std::optional<std::string> declared;
    std::size_t streamed = 0;
    auto refused = send({.url = server.base_url() + "/big",
                         .on_body_chunk = [&](std::string_view chunk) { streamed += chunk.size(); return true; },
                         .on_head = [&](int status, const std::vector<HttpHeader>& headers) {
                             EXPECT_EQ(status, 200);
                             for (const auto& header : headers)
                                 if (header.name == "content-length") declared = header.value;
                             return false;
                         }});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "HTTP request aborted after the response head");
    EXPECT_EQ(declared, "5000000");
    EXPECT_EQ(streamed, 0u);
    // A head with no body after it is reported too.
    int empty_status = 0;
    auto empty = send({.url = server.base_url() + "/empty",
                       .on_head = [&](int status, const std::vector<HttpHeader>&) { empty_status = status; }});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty_status, 204);
}

TEST(HttpReasonPhrase, CanonicalPhrasesAndUnknownCodes) {
    struct Case {
        int status;
        std::string_view text;
    };
    // The last three codes have no phrase of their own, and the number is still kept in front of
    // the placeholder. 306 shows that a gap inside the known range is handled like a code outside
    // it.
    constexpr Case cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {306, "306 <unknown status code>"},
    };
    for (auto c : cases) EXPECT_EQ(http_reason_phrase(c.status), c.text);
}

}  // namespace
}  // namespace orvel::platform
