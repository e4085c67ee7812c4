/*
 * Checks http.fetch in two layers: pure parsing and address classification, then real requests
 * through execute_builtin_quarn_tool against a loopback server. The parser turns JSON arguments
 * into a normalised request or an error text, and the tables pin both. The fixture has to switch
 * loopback access on before fetching, because the tool otherwise refuses the very server the tests
 * run. That switch lives outside the fixture, so TearDown puts it back. Assertions look at both
 * ends: the tool's result and receipt details, and the requests the server recorded.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/json.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/temp_folder.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"
#include "quarn/tools/quarn_http_fetch.h"

namespace orvel {
namespace {

TEST(QuarnToolHttpFetchRequest, ParsesWithItsDefaultsClampsAndRefusals) {
    struct Case {
        const char* arguments;
        const char* error;  // nullptr: accepted
    };
    // The length check comes before the method check: POSTPOSTX has 9 bytes, so it fails on the
    // 8-byte limit and not as an unknown method. An empty body still counts as a body on a GET,
    // while null is a type error. The last row shows the method is trimmed and case-folded before
    // it is compared.
    const Case cases[] = {
        {R"({"url":"file:///etc/passwd"})", "http.fetch allows only http:// and https:// URLs; file:// is refused"},
        {R"({"url":"ftp://example.com/x"})", "http.fetch allows only http:// and https:// URLs; file:// is refused"},
        {R"({"url":"data:text/plain,hi"})", "http.fetch allows only http:// and https:// URLs; file:// is refused"},
        {R"({"url":"not a url"})", "http.fetch URL is invalid"},
        {R"({"url":"http://user@example.com/"})", "http.fetch refuses credentials embedded in URLs"},
        {R"({"url":"https://user:pw@example.com/"})", "http.fetch refuses credentials embedded in URLs"},
        {R"({"url":"http://example.com","method":"PUT"})", "http.fetch method must be GET or POST"},
        {R"({"url":"http://example.com","method":"POSTPOSTX"})", "Tool argument method exceeds 8 bytes"},
        {R"({"url":"http://example.com","body":""})", "http.fetch GET requests cannot include a body"},
        {R"({"url":"http://example.com","method":"post","body":null})", "Tool argument body must be a string"},
        {R"({"url":"http://example.com","method":"post","contentType":"a\r\nX: y"})",
         "http.fetch content type is unsafe"},
        {R"({"url":"http://example.com","method":"post","contentType":"text/plain; Cookie=1"})",
         "http.fetch content type is unsafe"},
        {R"({"url":"http://example.com","method":"post","contentType":"x-AUTHORIZATION"})",
         "http.fetch content type is unsafe"},
        {R"({"url":"http://example.com","method":" gEt "})", nullptr},
    };
    for (const auto& c : cases) {
        auto request = parse_http_fetch_request(*parse_json_strict(c.arguments));
        // An accepted request has no error to read, so the word "accepted" takes its place and a
        // wrongly accepted row fails with a readable message.
        if (c.error)
            EXPECT_EQ(request ? "accepted" : request.error(), c.error) << c.arguments;
        else
            EXPECT_TRUE(request) << c.arguments << ": " << request.error();
    }

    // Normalising trims the spaces, lowercases scheme and host, drops port 80 because it is the
    // default for http, and adds the root path.
    auto defaults = parse_http_fetch_request({{"url", " HTTP://Example.COM:80 "}});
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(defaults->url, "http://example.com/");
    EXPECT_EQ(defaults->host, "example.com");
    EXPECT_EQ(defaults->method, "GET");
    EXPECT_EQ(defaults->timeout, std::chrono::milliseconds(8000));
    EXPECT_EQ(defaults->max_bytes, 131072u);

    struct Clamp {
        nlohmann::json timeout;
        nlohmann::json max_bytes;
        long expected_timeout;
        std::uint64_t expected_max;
    };
    // Integers outside the range are pulled to the nearest bound: 50 ms becomes 100, 60000 becomes
    // 15000, 0 bytes becomes 1 and 10,000,000 becomes 524288. A negative or fractional number is
    // not clamped but replaced by the default, so -1 gives 8000 ms and not 100.
    const Clamp clamps[] = {{50, 0, 100, 1}, {60000, 10'000'000, 15000, 524288}, {-1, 2.5, 8000, 131072}};
    for (const auto& c : clamps) {
        auto request = parse_http_fetch_request(
            {{"url", "http://example.com"}, {"timeoutMs", c.timeout}, {"maxBytes", c.max_bytes}});
        ASSERT_TRUE(request);
        EXPECT_EQ(request->timeout.count(), c.expected_timeout);
        EXPECT_EQ(request->max_bytes, c.expected_max);
    }
    // The body is trimmed like the other text arguments. An empty contentType is accepted and kept
    // as an empty string, which later means an empty header and not a missing one.
    auto post = parse_http_fetch_request(
        {{"url", "http://example.com"}, {"method", "post"}, {"body", "  payload  "}, {"contentType", ""}});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->method, "POST");
    EXPECT_EQ(post->body, "payload");
    EXPECT_EQ(post->content_type, "");
}

TEST(QuarnToolHttpFetchRequest, OnlyPublicUnicastDestinationsPass) {
    struct Case {
        const char* address;
        bool reachable;
    };
    const Case cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"127.0.0.1", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"0.0.0.0", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:4700::1111", true},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fd00::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::a00:1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage storage{};
        // inet_pton returns 1 only when the text parses for the given family, so a failed IPv4
        // parse means the row is IPv6. It writes just the address bytes, which is why the family
        // is set by hand afterwards; the classifier needs it to know which layout to read.
        if (::inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
            storage.ss_family = AF_INET;
        } else {
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr), 1);
            storage.ss_family = AF_INET6;
        }
        EXPECT_EQ(is_public_network_address(reinterpret_cast<const sockaddr*>(&storage)), c.reachable) << c.address;
    }
}

// Gives every test its own workspace folder and server, so request counts start at zero. The
// members are constructed before SetUp runs, so the folder exists when the workspace root is
// resolved.
class QuarnToolHttpFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = *resolve_quarn_workspace_root(folder.path());
        allow_loopback_http_fetch_for_tests(true);
    }
    // Without this reset, later tests in the same process would run with loopback still allowed.
    void TearDown() override { allow_loopback_http_fetch_for_tests(false); }

    Result<BuiltinToolExecution> fetch(nlohmann::json arguments) {
        return execute_builtin_quarn_tool(context, "http.fetch", arguments);
    }

    testing::TempFolder folder{"quarn-fetch"};
    QuarnToolContext context;
    testing::LoopbackHttpServer server;
};

TEST_F(QuarnToolHttpFetchTest, ARedirectIsReturnedNotFollowed) {
    server.on("GET", "/moved", testing::LoopbackResponse{302, {{"Location", "/target"}}, "see elsewhere"});
    server.on("GET", "/target", testing::LoopbackResponse::text(200, "followed"));
    auto moved = fetch({{"url", server.base_url() + "/moved"}});
    ASSERT_TRUE(moved) << moved.error();
    // The 302 reaches the caller as an ordinary completed result: ok is false because of the
    // status, yet the outcome is "completed" and the redirect's own body is returned.
    EXPECT_EQ(moved->result["status"], 302);
    EXPECT_EQ(moved->result["ok"], false);
    EXPECT_EQ(moved->result["body"], "see elsewhere");
    EXPECT_EQ(moved->receipt_details["redirects"], false);
    EXPECT_EQ(moved->receipt_details["outcome"], "completed");
    EXPECT_EQ(moved->summary, "Quarn completed a consented bounded HTTP request");
    // A followed redirect would have made a second request, to /target.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(QuarnToolHttpFetchTest, TheBodyIsBoundedWithOneByteOfLookahead) {
    server.on("GET", "/ten",
              testing::LoopbackResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "0123456789"});
    // The body is exactly as long as the limit. Only by looking for an eleventh byte can the tool
    // tell a body that fits from one that was cut.
    auto exact = fetch({{"url", server.base_url() + "/ten"}, {"maxBytes", 10}});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->result["body"], "0123456789");
    EXPECT_EQ(exact->result["truncated"], false);
    EXPECT_EQ(exact->result["contentType"], "text/plain; charset=utf-8");
    EXPECT_EQ(exact->result["ok"], true);

    auto cut = fetch({{"url", server.base_url() + "/ten"}, {"maxBytes", 9}});
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->result["body"], "012345678\n[ORVEL output truncated at the configured limit]");
    EXPECT_EQ(cut->result["truncated"], true);
    // The count covers the 9 body bytes kept and leaves out the marker text appended to them.
    EXPECT_EQ(cut->receipt_details["bytesReturned"], 9);

    // Zero is raised to the minimum of 1, so it means neither "no body" nor "no limit".
    auto one = fetch({{"url", server.base_url() + "/ten"}, {"maxBytes", 0}});
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->receipt_details["bytesReturned"], 1);
}

TEST_F(QuarnToolHttpFetchTest, APostSendsOnlyWhatTheCallerGave) {
    // Both server values are hostile to JSON output. A content type with non-ASCII bytes is
    // reported as null, and the invalid byte FF in the body becomes the three-byte replacement
    // character U+FFFD.
    server.on("POST", "/in", testing::LoopbackResponse{500, {{"Content-Type", "text/plain\xC3\xA9"}}, "\xFF"});
    auto sent = fetch({{"url", server.base_url() + "/in"}, {"method", "post"}, {"body", " {\"a\":1} "}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->result["status"], 500);
    EXPECT_EQ(sent->result["ok"], false);
    EXPECT_EQ(sent->result["contentType"], nullptr);
    EXPECT_EQ(sent->result["body"], "\xEF\xBF\xBD");
    ASSERT_TRUE(fetch({{"url", server.base_url() + "/in"}, {"method", "POST"}, {"contentType", ""}}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    // With no contentType argument no header goes out at all, not even a default one for the POST
    // body.
    EXPECT_FALSE(requests[0].header("content-type"));
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_FALSE(requests[0].header("cookie"));
    EXPECT_FALSE(requests[0].header("expect"));
    // An empty contentType is sent as an empty header, so the server can tell it from the first
    // request, where the header was absent.
    EXPECT_EQ(requests[1].header("content-type"), "");
    EXPECT_EQ(requests[1].body, "");
}

TEST_F(QuarnToolHttpFetchTest, LoopbackAndPrivateDestinationsAreRefusedOnTheConnectedAddress) {
    server.on("GET", "/", testing::LoopbackResponse::text(200, "local"));
    // Undoes what SetUp allowed, so this test sees the tool's normal behaviour. The route stays
    // registered, so a request that got through would be answered and counted.
    allow_loopback_http_fetch_for_tests(false);
    // Both forms reach 127.0.0.1; only the connected address tells.
    for (const std::string& url : {server.base_url() + "/", "http://localhost:" + std::to_string(server.port()) + "/",
                                   "http://2130706433:" + std::to_string(server.port()) + "/"}) {
        // The third URL writes the host as one decimal number: 2130706433 is 127 * 16777216 + 1,
        // which is 127.0.0.1.
        auto refused = fetch({{"url", url}});
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error(), "http.fetch refuses private, loopback and link-local addresses") << url;
    }
    // The refusal comes before any HTTP request is sent, not after a response has been read.
    EXPECT_EQ(server.request_count(), 0u);
    for (const char* url : {"http://10.255.255.1/", "http://169.254.169.254/latest", "http://[::1]:9/"}) {
        // The short timeout keeps an unanswered connection from stalling the test. The expected
        // error is still the address refusal, so a timeout message would fail here.
        auto refused = fetch({{"url", url}, {"timeoutMs", 500}});
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error(), "http.fetch refuses private, loopback and link-local addresses") << url;
    }
}

}  // namespace
}  // namespace orvel
