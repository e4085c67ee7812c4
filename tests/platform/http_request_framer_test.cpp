/*
 * Feeds raw bytes to the request framer and compares the outcome as one line of text. The framer
 * gathers bytes until it has a request, a reason to stop, or needs more; the caller then takes the
 * request or reads the reason, and reports the peer's close through finish(). Two policies are
 * covered, a lenient one and a strict one, each with its own limits and messages. Tables run once
 * with the bytes in one piece and again in small pieces, because the way reads happen to split
 * must not change the result.
 */
#include "platform/http/http_request_framer.h"

#include <gtest/gtest.h>

#include "platform/http/http_response_head.h"

namespace orvel::platform {
namespace {

using Outcome = HttpRequestFramer::Outcome;

// Head limit first, then body limit: 4 MiB each here, and 64 KiB with 64 MiB for the shell. The
// remaining limits keep their defaults.
constexpr HttpFramerLimits kDeviceLimits{4 * 1024 * 1024, 4 * 1024 * 1024};
constexpr HttpFramerLimits kShellLimits{64 * 1024, 64 * 1024 * 1024};

// The outcome says which member counts: request after Outcome::request, stop after Outcome::stop.
// The other one stays at its default.
struct Framed {
    Outcome outcome = Outcome::need_more;
    ReceivedHttpRequest request;
    HttpFramingStop stop;
};

// Feeds the bytes in pieces of `step` bytes (0: all at once), then the peer's
// close when `close_after` is set.
Framed frame(HttpFramingPolicy policy, std::string_view bytes, std::size_t step = 0, bool close_after = true,
             HttpFramerLimits limits = kDeviceLimits) {
    HttpRequestFramer framer(policy, limits);
    Framed out;
    if (step == 0) step = bytes.empty() ? 1 : bytes.size();
    // Ends at the first outcome other than need_more, so bytes after a complete request or a
    // refusal may never be fed. substr shortens the last piece when fewer than `step` bytes
    // remain.
    for (std::size_t at = 0; at < bytes.size() && out.outcome == Outcome::need_more; at += step)
        out.outcome = framer.feed(bytes.substr(at, step));
    // The loop does not run for empty input, so one empty feed stands in for it and must leave the
    // framer waiting.
    if (bytes.empty()) out.outcome = framer.feed({});
    // The close is reported only while the framer still waits; a request or a refusal already
    // stands.
    if (out.outcome == Outcome::need_more && close_after) out.outcome = framer.finish();
    if (out.outcome == Outcome::request) out.request = framer.take_request();
    if (out.outcome == Outcome::stop) out.stop = framer.stop_reason();
    return out;
}

// Flattens a result so that one string comparison covers each part of it, header order included.
// An empty query shows as two bars in a row, as in "/p|/p||".
std::string describe(const Framed& f) {
    if (f.outcome == Outcome::need_more) return "need more";
    if (f.outcome == Outcome::stop) return "stop " + std::to_string(f.stop.status) + " " + f.stop.error;
    std::string text = f.request.method + "|" + f.request.target + "|" + f.request.path + "|" + f.request.query;
    for (const auto& [name, value] : f.request.headers) text += "|" + name + "=" + value;
    return text + "|body=" + f.request.body;
}

TEST(HttpRequestFramer, LenientTableReadsTheSameOneByteAtATimeAsInOneRead) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
        bool close_after = true;
    };
    // Status 0 means stopping without sending an answer. 18446744073709551615 is 2^64 - 1: it fits
    // in 64 bits and is refused as too large. One more does not fit, so it counts as no length,
    // just like "abc", and the body is empty. Repeated lengths are compared by value, which is why
    // 3 and +3 agree but 3 and 4 conflict. On a close, a body shorter than declared is delivered
    // as far as it came.
    const Case cases[] = {
        {"plain get", "GET /health?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET|/health?a=1|/health|a=1|host=h|body="},
        {"length in any case", "POST /p HTTP/1.1\r\nCONTENT-length: 3\r\n\r\nabcdef",
         "POST|/p|/p||content-length=3|body=abc"},
        {"first valid length after a bad one", "POST /p HTTP/1.1\r\nContent-Length: abc\r\nContent-Length: 3\r\n\r\nxyz!",
         "POST|/p|/p||content-length=abc|content-length=3|body=xyz"},
        {"leading plus", "POST /p HTTP/1.1\r\nContent-Length: +5\r\n\r\n12345", "POST|/p|/p||content-length=+5|body=12345"},
        {"no length means no body", "POST /p HTTP/1.1\r\n\r\nignored", "POST|/p|/p||body="},
        {"short body on close", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
         "POST|/p|/p||content-length=10|body=abc"},
        {"short body waits without a close", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "need more", false},
        {"bare LF lines and trimmed names", "GET  /a  HTTP/1.1\nX-A :  1 \r\nnot a header\n\r\n\r\n",
         "GET|/a|/a||x-a=1|body="},
        {"second authorization kept in order", "GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n",
         "GET|/|/||authorization=a|authorization=b|body="},
        {"one-token request line", "GET\r\n\r\n", "GET||||body="},
        {"lower-case method kept", "get /health HTTP/1.1\r\n\r\n", "get|/health|/health||body="},
        {"invalid UTF-8 replaced", "GET /\xff HTTP/1.1\r\n\r\n", "GET|/\xEF\xBF\xBD|/\xEF\xBF\xBD||body="},
        {"close before the head", "GET / HTTP/1.1\r\nHost: h\r\n", "stop 0 invalid_http: missing headers"},
        {"nothing at all", "", "stop 0 invalid_http: missing headers"},
        {"head ends first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "stop 0 invalid_http: missing request line"},
        {"largest length refused before reading",
         "POST /p HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
         "stop 400 request_too_large: Ombrel HTTP request exceeds 4 MiB"},
        {"length past 4 MiB refused", "POST /p HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
         "stop 400 request_too_large: Ombrel HTTP request exceeds 4 MiB"},
        {"length of 2^64 is no length", "POST /p HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nabc",
         "POST|/p|/p||content-length=18446744073709551616|body="},
        {"transfer encoding", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "stop 400 invalid_http: unsupported transfer encoding"},
        {"conflicting lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "stop 400 invalid_http: conflicting content length"},
        {"equal lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: +3\r\n\r\nabcd",
         "POST|/p|/p||content-length=3|content-length=+3|body=abc"},
    };
    for (const auto& c : cases) {
        const auto whole = frame(HttpFramingPolicy::lenient, c.bytes, 0, c.close_after);
        EXPECT_EQ(describe(whole), c.expected) << c.name;
        // Compared with the result for one piece, so a failure here points at the splitting and
        // not at the parsing rule.
        const auto bytewise = frame(HttpFramingPolicy::lenient, c.bytes, 1, c.close_after);
        EXPECT_EQ(describe(bytewise), describe(whole)) << c.name;
    }
}

TEST(HttpRequestFramer, LenientLastHeaderWinsAndTheQueryIsFormDecoded) {
    auto f = frame(HttpFramingPolicy::lenient,
                   "GET /a?x=1&y=a+b%21&x=2 HTTP/1.1\r\nAuthorization: first\r\nAUTHORIZATION: second\r\n\r\n");
    ASSERT_EQ(f.outcome, Outcome::request);
    // Both lines are kept in the request; the look-up returns the later one. Repeated query
    // parameters follow the same rule, and a parameter that is not there gives nullopt.
    EXPECT_EQ(f.request.header("authorization"), "second");
    EXPECT_EQ(f.request.query_parameter("x"), "2");
    EXPECT_EQ(f.request.query_parameter("y"), "a b!");
    EXPECT_EQ(f.request.query_parameter("z"), std::nullopt);
}

TEST(HttpRequestFramer, LenientRequestCompletingInTheReadThatCrossesTheLimitIsServed) {
    const std::string body(4 * 1024 * 1024, 'b');
    const std::string head = "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    HttpRequestFramer framer(HttpFramingPolicy::lenient, kDeviceLimits);
    // The head is 45 bytes, so this feed brings the total to 4,190,253, still below 4,194,304. The
    // next 4096 bytes complete the body and end 45 over the limit, yet the request is served
    // because completion counts before size.
    EXPECT_EQ(framer.feed(head + body.substr(0, body.size() - 4096)), Outcome::need_more);
    EXPECT_EQ(framer.feed(body.substr(body.size() - 4096)), Outcome::request);
    EXPECT_EQ(framer.take_request().body.size(), body.size());

    // A head whose end has not come within the limit, in reads of one socket read each.
    const std::string big_head = "POST /x HTTP/1.1\r\nX-Pad: " + std::string(4 * 1024 * 1024, 'a') + "\r\n\r\n";
    const auto cut = frame(HttpFramingPolicy::lenient, big_head, 4096);
    EXPECT_EQ(cut.outcome, Outcome::stop);
    EXPECT_EQ(cut.stop.status, 0);
    EXPECT_EQ(cut.stop.error, "request_too_large: Ombrel HTTP request exceeds 4 MiB");

    // Still incomplete past the limit: no answer.
    HttpRequestFramer incomplete(HttpFramingPolicy::lenient, kDeviceLimits);
    // 45 + 4,194,294 = 4,194,339 bytes are over the limit with ten still to come, so waiting ends.
    EXPECT_EQ(incomplete.feed(head + body.substr(0, body.size() - 10)), Outcome::stop);
    EXPECT_EQ(incomplete.stop_reason().status, 0);
}

TEST(HttpRequestFramer, HeadCapsAndMalformedFieldLinesAreRefusedBeforeTheHeadIsRead) {
    // The tighter field limits apply on top of the 4 MiB head limit and answer with a status,
    // where the plain head limit above stops with 0.
    constexpr HttpFramerLimits capped{.max_head_bytes = 4 * 1024 * 1024,
                                      .max_body_bytes = 4 * 1024 * 1024,
                                      .max_field_section_bytes = 16 * 1024,
                                      .max_field_lines = 100,
                                      .refuses_malformed_field_lines = true};
    const std::string too_large = "request_header_fields_too_large: request head exceeds 16384 bytes";
    const std::string too_many = "request_header_fields_too_large: request head has more than 100 header lines";
    auto lines = [](int count) {
        std::string head = "GET / HTTP/1.1\r\n";
        // The shortest useful header line, four bytes. 101 of them stay far below 16 KiB and trip
        // the line count; 5000 make 20,000 bytes, and the size limit is reported instead.
        for (int i = 0; i < count; ++i) head += "a:\r\n";
        return head + "\r\n";
    };
    // The head of exactly 16 KiB, its blank line included.
    std::string exact = "GET / HTTP/1.1\r\nX: ";
    // The text so far is 19 bytes and the ending takes 4, which leaves 16,384 - 23 = 16,361
    // letters. The "one byte more" case reuses everything from byte 19 on behind an extra letter
    // and so reaches 16,385.
    exact += std::string(16 * 1024 - exact.size() - 4, 'a') + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The NUL case passes its length of 26, since the literal would otherwise end at the NUL. A
    // tab inside a value is allowed, but at the start of a line it marks a folded header and is
    // refused. The 17 KiB head without an end is refused for its size before the close is looked
    // at.
    const Case cases[] = {
        {"16 KiB head", exact, "GET|/|/||x=" + std::string(16 * 1024 - 23, 'a') + "|body="},
        {"one byte more", "GET / HTTP/1.1\r\nX: a" + exact.substr(19), "stop 431 " + too_large},
        {"200 KB line", "GET / HTTP/1.1\r\nX: " + std::string(200'000, 'a') + "\r\n\r\n", "stop 431 " + too_large},
        {"no end within the cap", "GET / HTTP/1.1\r\nX: " + std::string(17 * 1024, 'a'), "stop 431 " + too_large},
        {"100 header lines", lines(100), "GET|/|/||" + [] {
             std::string text;
             for (int i = 0; i < 100; ++i) text += "a=|";
             return text;
         }() + "body="},
        {"101 header lines", lines(101), "stop 431 " + too_many},
        {"5000 header lines", lines(5000), "stop 431 " + too_large},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26),
         "stop 400 invalid_http: a header line holds a control character"},
        {"lone CR in a value", "GET / HTTP/1.1\r\nX: a\rHost: b\r\n\r\n",
         "stop 400 invalid_http: a header line holds a control character"},
        {"DEL in a name", "GET / HTTP/1.1\r\nX\x7f: a\r\n\r\n",
         "stop 400 invalid_http: a header line holds a control character"},
        {"tab in a value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", "GET|/|/||x=a\tb|body="},
        {"bare LF", "GET / HTTP/1.1\nHost: h\r\n\r\n", "stop 400 invalid_http: a head line ends in a bare LF"},
        {"bare LF between fields", "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n",
         "stop 400 invalid_http: a head line ends in a bare LF"},
        {"obs-fold", "GET / HTTP/1.1\r\nX-A: 1\r\n Host: evil\r\n\r\n",
         "stop 400 invalid_http: folded header lines are not accepted"},
        {"tab fold", "GET / HTTP/1.1\r\nX-A: 1\r\n\tmore\r\n\r\n",
         "stop 400 invalid_http: folded header lines are not accepted"},
        {"non-ASCII value kept", "GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", "GET|/|/||x=\xc3\xa9|body="},
    };
    for (const auto& c : cases) {
        for (auto policy : {HttpFramingPolicy::lenient, HttpFramingPolicy::strict}) {
            const auto whole = frame(policy, c.bytes, 0, true, capped);
            // The expected text of an accepted request is checked for the lenient policy only,
            // while refusals must read the same under both.
            if (policy == HttpFramingPolicy::lenient) {
                EXPECT_EQ(describe(whole), c.expected) << c.name;
            } else if (c.expected.starts_with("stop")) {
                EXPECT_EQ(describe(whole), c.expected) << c.name << " (strict)";
            }
            EXPECT_EQ(describe(frame(policy, c.bytes, 1, true, capped)), describe(whole)) << c.name;
            // 4096 bytes fall between the two extremes: the 16 KiB heads are cut inside the long
            // header line, and short inputs arrive whole.
            EXPECT_EQ(describe(frame(policy, c.bytes, 4096, true, capped)), describe(whole)) << c.name;
        }
    }
}

TEST(HttpRequestFramer, StrictTableKeepsTheShellRules) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Stricter than the lenient table in several places: two equal lengths are refused, a plus
    // sign is malformed, and a body cut short by a close is not delivered. A head with bare LF
    // line ends never finishes, so it ends in the close with status 0. 2^64 - 1 is a valid number
    // that is too large (413), while 2^64 is malformed (400). A close before the first byte
    // carries no error text.
    const Case cases[] = {
        {"plain", "GET /a?token=x%2By HTTP/1.1\r\nHost: h\r\n\r\n", "GET|/a?token=x%2By|/a|token=x%2By|host=h|body="},
        {"body by length", "POST /i HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "POST|/i|/i||content-length=2|body={}"},
        {"bare LF is not a line end", "GET / HTTP/1.1\nHost: h\n\n", "stop 0 connection closed before the request was complete"},
        {"target must be a path", "GET http://x/ HTTP/1.1\r\n\r\n", "stop 400 request target must be a path"},
        {"version", "GET / HTTP/2\r\n\r\n", "stop 400 unsupported HTTP version"},
        {"one token", "GET\r\n\r\n", "stop 400 request line is malformed"},
        {"header without colon", "GET / HTTP/1.1\r\nnope\r\n\r\n", "stop 400 header line is malformed"},
        {"header name with space", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", "stop 400 header name is malformed"},
        {"transfer encoding", "POST /i HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "stop 411 Content-Length is required"},
        {"plus sign", "POST /i HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", "stop 400 Content-Length is malformed"},
        {"two lengths", "POST /i HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
         "stop 400 Content-Length is malformed"},
        {"largest length", "POST /i HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
         "stop 413 Request body is too large"},
        {"past 2^64", "POST /i HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         "stop 400 Content-Length is malformed"},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n", "stop 431 request head too large"},
        {"close mid body", "POST /i HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
         "stop 0 connection closed before the request was complete"},
        {"close when idle", "", "stop 0 "},
    };
    for (const auto& c : cases) {
        const auto whole = frame(HttpFramingPolicy::strict, c.bytes, 0, true, kShellLimits);
        EXPECT_EQ(describe(whole), c.expected) << c.name;
        const auto bytewise = frame(HttpFramingPolicy::strict, c.bytes, 1, true, kShellLimits);
        EXPECT_EQ(describe(bytewise), describe(whole)) << c.name;
    }
}

TEST(HttpRequestFramer, StrictRepeatedHeaderCountsAbsentAndPipelinedRequestsFollow) {
    HttpRequestFramer framer(HttpFramingPolicy::strict, kShellLimits);
    // Holds two whole requests and the first three letters of a third. The feed stops at the first
    // request and keeps the rest buffered.
    ASSERT_EQ(framer.feed("GET /a HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET"),
              Outcome::request);
    auto first = framer.take_request();
    // Under the strict policy a repeated header has no value to return, even when both lines
    // agree; header_count tells this apart from a header that was not sent.
    EXPECT_EQ(first.header("host"), std::nullopt);
    EXPECT_EQ(first.header_count("host"), 2u);
    // Feeding nothing moves on to the bytes already buffered, so a caller should do this after
    // taking a request and before waiting on the socket.
    ASSERT_EQ(framer.feed({}), Outcome::request);
    auto second = framer.take_request();
    EXPECT_EQ(second.path, "/b");
    EXPECT_EQ(second.body, "x");
    EXPECT_EQ(framer.feed({}), Outcome::need_more);
    // The buffered "GET" is an unfinished request, so the connection is not idle although the
    // framer only asks for more.
    EXPECT_FALSE(framer.is_idle());
    EXPECT_EQ(framer.feed(" / HTTP/1.1\r\n\r\n"), Outcome::request);
    EXPECT_EQ(framer.take_request().method, "GET");
    // Idle again once the last request is taken and the buffer is empty.
    EXPECT_TRUE(framer.is_idle());
}

TEST(HttpResponseHead, WritesTheStatusLineAndFieldsInOrder) {
    // Fields go out in the order and case given, followed by the blank line that ends the head.
    // The writer adds none of its own, so lengths and connection fields are up to the caller.
    EXPECT_EQ(write_http_response_head(204, "No Content", {{"Content-Length", "0"}, {"Connection", "close"}}),
              "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace orvel::platform
