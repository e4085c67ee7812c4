#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/loopback_http_server.h"
#include "quarn/mcp/mcp_client.h"
#include "quarn/mcp/mcp_http_session.h"
#include "quarn/mcp_test_support.h"

namespace orvel::quarn {
namespace {

using orvel::testing::LoopbackHttpServer;
using orvel::testing::LoopbackResponse;
using orvel::testing::RecordedRequest;

QuarnMcpServerConfig http_mcp_server(std::string url) {
    QuarnMcpServerConfig config;
    config.server_id = "remote";
    config.transport = "http";
    config.url = std::move(url);
    return config;
}

std::unique_ptr<McpHttpSession> connect_http(const LoopbackHttpServer& server) {
    auto session = McpHttpSession::connect(http_mcp_server(server.base_url() + "/mcp"), {});
    EXPECT_TRUE(session) << session.error();
    return session ? std::move(*session) : nullptr;
}

std::string reply_text(std::uint64_t id, nlohmann::json result) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump();
}

TEST(McpHttpTransport, UrlRules) {
    const std::string kCredentials = "HTTP MCP URL must be an explicit http(s) URL without embedded credentials";
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {std::nullopt, "HTTP MCP server requires a URL"},    {"   ", "HTTP MCP server requires a URL"},
        {"http://[::1", "HTTP MCP server URL is invalid"},   {"https://user@example.com/mcp", kCredentials},
        {"https://user:pass@example.com/mcp", kCredentials}, {"ftp://example.com/mcp", kCredentials},
        {"  https://example.com/mcp  ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = McpHttpSession::connect(http_mcp_server(c.url.value_or("")), {});
        if (!c.url) session = McpHttpSession::connect(QuarnMcpServerConfig{.transport = "http"}, {});
        if (c.error) {
            ASSERT_FALSE(session) << c.url.value_or("(none)");
            EXPECT_EQ(session.error(), *c.error) << c.url.value_or("(none)");
        } else {
            ASSERT_TRUE(session) << session.error();
            EXPECT_EQ((*session)->url(), "https://example.com/mcp");
        }
    }
}

TEST(McpHttpTransport, AnswersOfTheServer) {
    struct Case {
        const char* what;
        LoopbackResponse answer;
        bool as_notification;
        std::optional<std::string> error;
    };
    auto sse = [](std::string body) {
        auto response = LoopbackResponse::text(200, std::move(body));
        response.headers.push_back({"Content-Type", "text/event-stream"});
        return response;
    };
    const std::string capped_reply = reply_text(1, "x");
    Case cases[] = {
        {"json", LoopbackResponse::json(200, reply_text(1, {{"ok", true}})), false, std::nullopt},
        {"202 to a request", LoopbackResponse::text(202, ""), false,
         "HTTP MCP server returned a mismatched JSON-RPC id"},
        {"202 to a notification", LoopbackResponse::text(202, ""), true, std::nullopt},
        {"empty 200", LoopbackResponse::text(200, ""), false, "HTTP MCP server returned malformed JSON or SSE data"},
        {"sse first parseable data line",
         sse("event: message\r\nid: 7\r\ndata: {broken\r\ndata:" + reply_text(1, {{"ok", true}}) + "\r\n\r\n"), false,
         std::nullopt},
        {"sse notification first",
         sse("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\ndata: " + reply_text(1, {}) + "\n"),
         false, "HTTP MCP server returned a mismatched JSON-RPC id"},
        {"404", LoopbackResponse::text(404, "not here"), false, "HTTP MCP server returned status 404"},
        {"500 to a notification", LoopbackResponse::text(500, ""), true, "HTTP MCP server returned status 500"},
        {"redirect not followed", LoopbackResponse::text(307, ""), false, "HTTP MCP server returned status 307"},
        {"error null", LoopbackResponse::json(200, R"({"jsonrpc":"2.0","id":1,"error":null})"), false,
         "MCP server error -1: unknown MCP error"},
        {"error with code",
         LoopbackResponse::json(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope"}})"), false,
         "MCP server error -32601: nope"},
        {"result null", LoopbackResponse::json(200, R"({"jsonrpc":"2.0","id":1,"result":null})"), false, std::nullopt},
        {"no result", LoopbackResponse::json(200, R"({"jsonrpc":"2.0","id":1})"), false,
         "MCP JSON-RPC response omitted result"},
        {"exactly the cap", LoopbackResponse::json(200, capped_reply + std::string(524'288 - capped_reply.size(), ' ')),
         false, std::nullopt},
        {"one byte over", LoopbackResponse::json(200, capped_reply + std::string(524'289 - capped_reply.size(), ' ')),
         false, "HTTP MCP response exceeds the 512 KiB safety cap"},
        {"nesting past the depth bound",
         LoopbackResponse::json(200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + std::string(100'000, '[') +
                                         std::string(100'000, ']') + "}"),
         false, "HTTP MCP server returned malformed JSON or SSE data"},
        {"not utf-8", LoopbackResponse::json(200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xff\"}"), false,
         "HTTP MCP response is not valid UTF-8"},
    };
    for (auto& c : cases) {
        LoopbackHttpServer server;
        server.on("POST", "/mcp", c.answer);
        auto session = connect_http(server);
        ASSERT_TRUE(session);
        Status outcome;
        if (c.as_notification) {
            outcome = session->send_notification("notifications/initialized", nlohmann::json::object());
        } else {
            auto result = session->send_request("tools/list", nlohmann::json::object());
            if (!result) outcome = fail(result.error());
        }
        if (c.error) {
            ASSERT_FALSE(outcome) << c.what;
            EXPECT_EQ(outcome.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(outcome) << c.what << ": " << outcome.error();
        }
    }
}

TEST(McpHttpTransport, SessionIdIsHeldEchoedAndEndedWithTheSession) {
    LoopbackHttpServer server;
    auto with_session = [](LoopbackResponse response, std::string id) {
        response.headers.push_back({"Mcp-Session-Id", std::move(id)});
        return response;
    };
    // A 404 still hands over its session id; a later usable id replaces it; an id
    // with a byte outside visible ASCII is ignored.
    server.enqueue("POST", "/mcp", with_session(LoopbackResponse::text(404, ""), "first"));
    server.enqueue("POST", "/mcp", with_session(LoopbackResponse::json(200, reply_text(2, {})), "second"));
    server.enqueue("POST", "/mcp", with_session(LoopbackResponse::json(200, reply_text(3, {})), "bad\x01id"));
    server.enqueue("POST", "/mcp", LoopbackResponse::json(200, reply_text(4, {})));
    server.on("DELETE", "/mcp", LoopbackResponse::text(200, ""));
    {
        auto session = connect_http(server);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->send_request("a", {}).error(), "HTTP MCP server returned status 404");
        EXPECT_EQ(session->session_id(), "first");
        EXPECT_TRUE(session->send_request("b", {}));
        EXPECT_EQ(session->session_id(), "second");
        EXPECT_TRUE(session->send_request("c", {}));
        EXPECT_EQ(session->session_id(), "second");
        EXPECT_TRUE(session->send_request("d", {}));
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5U);
    EXPECT_FALSE(requests[0].header("Mcp-Session-Id"));
    EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "first");
    EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "second");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(nlohmann::json::parse(requests[3].body)["id"], 4);
    EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"a","params":null})");
    EXPECT_EQ(requests[4].method, "DELETE");
    EXPECT_EQ(requests[4].header("Mcp-Session-Id"), "second");
}

TEST(McpHttpTransport, NoAnswerAtAll) {
    LoopbackHttpServer server;
    std::string url = server.base_url() + "/mcp";
    server.stop();
    auto session = McpHttpSession::connect(http_mcp_server(url), {});
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->send_request("tools/list", {}).error(),
              "HTTP MCP request failed before a response was received");
}

TEST(McpHttpTransport, AServerThatNeverAnswersIsBounded) {
    using namespace std::chrono_literals;
    LoopbackHttpServer server;
    auto slow = LoopbackResponse::json(200, reply_text(1, {}));
    slow.delay = 60s;
    server.on("POST", "/mcp", slow);
    // A stream that keeps sending without ever ending is cut at the bound too.
    auto endless = LoopbackResponse::text(200, "");
    endless.chunks = std::vector<std::string>(600, ": keep-alive\n");
    endless.chunk_delay = 100ms;
    server.on("POST", "/endless", endless);
    McpTransportLimits limits;
    limits.request_timeout = 800ms;
    for (const char* path : {"/mcp", "/endless"}) {
        auto session = McpHttpSession::connect(http_mcp_server(server.base_url() + path), limits);
        ASSERT_TRUE(session);
        auto started = std::chrono::steady_clock::now();
        auto result = (*session)->send_request("tools/list", {});
        ASSERT_FALSE(result) << path;
        // Well short of the minute either answer would take: the 800 ms bound ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << path;
    }
}

TEST(McpHttpTransport, ListingOverAScriptedServer) {
    LoopbackHttpServer server;
    server.on("POST", "/mcp", [](const RecordedRequest& request) {
        auto message = nlohmann::json::parse(request.body);
        std::string method = message["method"];
        if (!message.contains("id")) return LoopbackResponse::text(202, "");
        if (method == "initialize") {
            auto response = LoopbackResponse::text(
                200, "event: message\ndata: " +
                         reply_text(message["id"], {{"protocolVersion", message["params"]["protocolVersion"]}}) +
                         "\n\n");
            response.headers.push_back({"Content-Type", "text/event-stream"});
            response.headers.push_back({"Mcp-Session-Id", "abc"});
            return response;
        }
        return LoopbackResponse::json(
            200, reply_text(message["id"], {{"tools", {{{"name", "lookup"}, {"description", "Finds things"}}}}}));
    });
    auto tools = list_mcp_tools(http_mcp_server(server.base_url() + "/mcp"), {});
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 1U);
    EXPECT_EQ((*tools)[0].name, "lookup");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);  // initialize, initialized, tools/list, session end
    auto initialize = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(initialize["params"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(initialize["params"]["clientInfo"]["name"], "ORVEL OS Quarn");
    EXPECT_EQ(nlohmann::json::parse(requests[1].body),
              nlohmann::json(
                  {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", nlohmann::json::object()}}));
    EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "abc");
    EXPECT_EQ(nlohmann::json::parse(requests[2].body)["id"], 2);
    EXPECT_EQ(requests[3].method, "DELETE");
}

}  // namespace
}  // namespace orvel::quarn
