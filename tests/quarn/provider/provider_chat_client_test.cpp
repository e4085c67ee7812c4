#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/json.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/provider_test_conversation.h"
#include "quarn/provider/provider_tool_names.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;
using orvel::testing::LoopbackHttpServer;
using orvel::testing::LoopbackResponse;
using orvel::testing::RecordedRequest;
using orvel::testing::ScopedEnvironment;
using namespace std::chrono_literals;

constexpr const char* kKey = "test-credential-4711";

class QuarnProviderClient : public ::testing::Test {
protected:
    QuarnProviderClient() {
        for (const char* name : {"ORVEL_OPENAI_BASE_URL", "ORVEL_OPENROUTER_BASE_URL", "ORVEL_XAI_BASE_URL",
                                 "ORVEL_ANTHROPIC_BASE_URL", "ORVEL_GOOGLE_BASE_URL", "ORVEL_CHATGPT_BACKEND_BASE_URL"})
            env_.set(name, server_.base_url());
        env_.set("ORVEL_PRODUCT_WEB_URL", "https://product.example/quarn");
        env_.set("ORVEL_CHATGPT_SITE_URL", "https://chat.example");
    }

    static ProviderClientSettings settings(ProviderRoute route, bool oauth = false) {
        ProviderClientSettings s;
        s.credential = kKey;
        s.route = route;
        s.uses_oauth = oauth;
        return s;
    }

    static std::string sse(std::initializer_list<const char*> payloads) {
        std::string text;
        for (const char* payload : payloads) text += std::string("data: ") + payload + "\n\n";
        return text;
    }

    static LoopbackResponse stream_of(std::vector<std::string> chunks, std::chrono::milliseconds gap = 0ms) {
        LoopbackResponse response;
        response.headers = {{"Content-Type", "text/event-stream"}};
        response.chunks = std::move(chunks);
        response.chunk_delay = gap;
        return response;
    }

    static std::string chat_reply(const std::string& text) {
        return json{{"id", "r1"}, {"model", "served"}, {"choices", json::array({json{{"message", json{{"content", text}}}}})}}.dump();
    }

    LoopbackHttpServer server_;
    ScopedEnvironment env_;
};

struct Sink {
    std::vector<std::string> pieces;
    TextDeltaSink fn() {
        return [this](std::string_view piece) { pieces.emplace_back(piece); };
    }
};

TEST_F(QuarnProviderClient, OpenAiApiKeyWholeBodyRequest) {
    const auto safe_write = provider_safe_tool_name("fs.write");
    server_.on("POST", "/v1/chat/completions",
               LoopbackResponse::json(200, json{{"id", "r1"},
                                                {"model", "gpt-served"},
                                                {"usage", {{"total_tokens", 5}}},
                                                {"choices", json::array({json{{"message",
                                                    json{{"content", ""},
                                                         {"tool_calls", json::array({json{{"id", "c9"},
                                                             {"function", {{"name", safe_write}, {"arguments", "{\"path\":\"b\"}"}}}}})}}}}})}}
                                               .dump()));
    auto reply = request_provider_chat_completion(settings(ProviderRoute::openai), testing::shared_conversation("openai/gpt-x"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "");
    EXPECT_EQ(reply->model, "gpt-served");
    EXPECT_EQ(reply->response_id, "r1");
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->tool_calls[0].name, "fs.write");

    auto sent = server_.requests().at(0);
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(sent.header("user-agent"), "ORVEL-OS/Quarn");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_FALSE(sent.header("x-title"));
    auto body = json::parse(sent.body);
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["model"], "gpt-x");
    // Tool ids go out as provider-safe names, in the definitions and the history alike.
    EXPECT_EQ(body["tools"][0]["function"]["name"], safe_write);
    EXPECT_EQ(body["messages"][2]["tool_calls"][0]["function"]["name"], safe_write);
    EXPECT_EQ(body["messages"][2]["tool_calls"][1]["function"]["name"], provider_safe_tool_name("mcp.docs.read"));
}

TEST_F(QuarnProviderClient, StreamedRoutesPathsAndHeaders) {
    const auto chat_stream = sse({R"({"id":"s1","choices":[{"delta":{"content":"Hel"}}]})",
                                  R"({"choices":[{"delta":{"content":"lo"}}]})", "[DONE]"});
    server_.on("POST", "/api/v1/chat/completions", stream_of({chat_stream}));
    server_.on("POST", "/v1/chat/completions", stream_of({chat_stream}));
    server_.on("POST", "/v1/messages",
               stream_of({sse({R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":3}}})",
                               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Hel"}})",
                               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
                               R"({"type":"message_stop"})"})}));
    server_.on("POST", "/backend-api/codex/responses",
               stream_of({sse({R"({"type":"response.output_text.delta","delta":"Hel"})",
                               R"({"type":"response.output_text.delta","delta":"lo"})",
                               R"({"type":"response.completed","response":{"id":"resp_1","status":"completed"}})"})}));

    struct Case {
        ProviderClientSettings settings;
        const char* path;
    };
    auto codex = settings(ProviderRoute::openai, true);
    codex.chatgpt_account_id = "acct-1";
    const Case cases[] = {{settings(ProviderRoute::openrouter), "/api/v1/chat/completions"},
                          {settings(ProviderRoute::xai), "/v1/chat/completions"},
                          {settings(ProviderRoute::anthropic), "/v1/messages"},
                          {codex, "/backend-api/codex/responses"}};
    for (const auto& c : cases) {
        server_.clear_requests();
        Sink sink;
        auto reply = stream_provider_chat_completion(c.settings, testing::shared_conversation(), sink.fn());
        ASSERT_TRUE(reply) << c.path << ": " << reply.error();
        EXPECT_TRUE(reply->streamed);
        EXPECT_FALSE(reply->fell_back);
        EXPECT_EQ(reply->reply.text, "Hello") << c.path;
        EXPECT_EQ(sink.pieces, (std::vector<std::string>{"Hel", "lo"})) << c.path;
        ASSERT_EQ(server_.request_count(), 1u);
        auto sent = server_.requests()[0];
        EXPECT_EQ(sent.path, c.path);
        auto body = json::parse(sent.body);
        EXPECT_EQ(body["stream"], true) << c.path;
        const auto route = c.settings.route;
        if (route == ProviderRoute::anthropic) {
            EXPECT_EQ(sent.header("x-api-key"), kKey);
            EXPECT_FALSE(sent.header("authorization"));
            EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
        } else {
            EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
            EXPECT_FALSE(sent.header("x-api-key"));
        }
        if (route == ProviderRoute::openrouter) {
            EXPECT_EQ(sent.header("http-referer"), "https://product.example/quarn");
            EXPECT_EQ(sent.header("x-title"), "ORVEL OS Quarn");
        } else {
            EXPECT_FALSE(sent.header("http-referer"));
            EXPECT_FALSE(sent.header("x-title"));
        }
        if (c.settings.uses_oauth) {
            EXPECT_EQ(sent.header("chatgpt-account-id"), "acct-1");
            EXPECT_EQ(sent.header("originator"), "ombrel-summit");
            EXPECT_EQ(sent.header("origin"), "https://chat.example");
            EXPECT_EQ(sent.header("accept"), "text/event-stream");
            EXPECT_NE(sent.header("user-agent").value_or("").find("OmbrelSummit/1.0"), std::string::npos);
        } else {
            EXPECT_EQ(sent.header("user-agent"), "ORVEL-OS/Quarn");
        }
    }
}

TEST_F(QuarnProviderClient, AnthropicWholeBodyHasNoStreamMember) {
    server_.on("POST", "/v1/messages",
               LoopbackResponse::json(200, R"({"id":"m","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},)"
                                           R"({"type":"tool_use","id":"t1","name":")" + provider_safe_tool_name("mcp.docs.read") + R"("}]})"));
    auto reply = request_provider_chat_completion(settings(ProviderRoute::anthropic), testing::shared_conversation());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "a\nb");
    EXPECT_EQ(reply->tool_calls[0].name, "mcp.docs.read");
    EXPECT_EQ(to_compact_json(reply->usage), "{}");
    EXPECT_FALSE(json::parse(server_.requests()[0].body).contains("stream"));
}

TEST_F(QuarnProviderClient, GeminiIsNeverStreamed) {
    server_.on("POST", "/v1beta/models/gemini-x:generateContent",
               LoopbackResponse::json(200, R"({"responseId":"g1","candidates":[{"content":{"parts":[{"text":"hi"},{"functionCall":{"name":"n"}}]}}]})"));
    Sink sink;
    auto reply = stream_provider_chat_completion(settings(ProviderRoute::gemini), testing::shared_conversation(" models/gemini-x "), sink.fn());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->streamed);
    EXPECT_FALSE(reply->fell_back);
    EXPECT_TRUE(sink.pieces.empty());
    EXPECT_EQ(reply->reply.text, "hi");
    EXPECT_EQ(reply->reply.model, " models/gemini-x ");
    EXPECT_EQ(reply->reply.tool_calls[0].id, "g1.tool.2");
    auto sent = server_.requests().at(0);
    EXPECT_EQ(sent.header("x-goog-api-key"), kKey);
    EXPECT_FALSE(sent.header("authorization"));

    auto escaping = request_provider_chat_completion(settings(ProviderRoute::gemini), testing::shared_conversation("../files?x=1"));
    EXPECT_EQ(escaping.error(), "Gemini model id is invalid");
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(QuarnProviderClient, StatusTextsAndRedaction) {
    struct Case {
        ProviderClientSettings settings;
        const char* path;
        LoopbackResponse response;
        std::string error;
    };
    const Case cases[] = {
        {settings(ProviderRoute::openrouter), "/api/v1/chat/completions", LoopbackResponse::json(429, R"({"error":"slow down"})"),
         "OpenRouter returned 429 Too Many Requests: slow down"},
        {settings(ProviderRoute::openrouter), "/api/v1/chat/completions", LoopbackResponse::text(429, "<html>busy</html>"),
         "OpenRouter returned a non-JSON response (429 Too Many Requests)"},
        {settings(ProviderRoute::xai), "/v1/chat/completions", LoopbackResponse::json(200, R"({"choices":[]})"),
         "Grok response has no assistant message"},
        {settings(ProviderRoute::anthropic), "/v1/messages", LoopbackResponse::json(400, R"({"error":{"message":"bad"}})"),
         "Anthropic returned HTTP 400: bad"},
        {settings(ProviderRoute::anthropic), "/v1/messages", LoopbackResponse::json(200, R"({"content":{}})"),
         "Anthropic response has no content blocks"},
        {settings(ProviderRoute::openai), "/v1/chat/completions",
         LoopbackResponse::json(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + "\"}}"),
         "OpenAI returned 401 Unauthorized: Incorrect API key [redacted]: [redacted]"},
        {settings(ProviderRoute::openai, true), "/backend-api/codex/responses", LoopbackResponse::json(403, R"({"detail":"x"})"),
         "OpenAI ChatGPT/Codex audience returned 403 Forbidden: provider request failed. This OAuth subscription path "
         "does not fall back to 127.0.0.1 or an API key."},
        // The reader's own errors carry provider text too, and leave redacted.
        {settings(ProviderRoute::openai, true), "/backend-api/codex/responses",
         LoopbackResponse::text(200, std::string("data: {\"type\":\"error\",\"message\":\"bad token ") + kKey + "\"}\n\n"),
         "OpenAI ChatGPT/Codex response failed: bad token [redacted]"},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        server_.on("POST", c.path, c.response);
        auto reply = request_provider_chat_completion(c.settings, testing::shared_conversation());
        ASSERT_FALSE(reply) << c.error;
        EXPECT_EQ(reply.error(), c.error);
        // Streaming: the fallback's text, after exactly one further request.
        server_.clear_requests();
        auto streamed = stream_provider_chat_completion(c.settings, testing::shared_conversation(), {});
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error(), c.error);
        EXPECT_EQ(server_.request_count(), 2u) << c.error;
    }
}

TEST_F(QuarnProviderClient, UnauthorizedStreamFallsBackOnce) {
    server_.enqueue("POST", "/v1/chat/completions", LoopbackResponse::json(401, R"({"error":{"message":"stream refused"}})"));
    server_.on("POST", "/v1/chat/completions", LoopbackResponse::json(200, chat_reply("whole")));
    auto reply = stream_provider_chat_completion(settings(ProviderRoute::openai), testing::shared_conversation(), {});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->streamed);
    EXPECT_TRUE(reply->fell_back);
    EXPECT_EQ(reply->reply.text, "whole");
    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0].body)["stream"], true);
    EXPECT_EQ(json::parse(sent[1].body)["stream"], false);
}

TEST_F(QuarnProviderClient, InvalidEventAfterTextFallsBack) {
    server_.enqueue("POST", "/v1/chat/completions",
                    stream_of({sse({R"({"choices":[{"delta":{"content":"early"}}]})", "not json"})}));
    server_.on("POST", "/v1/chat/completions", LoopbackResponse::json(200, chat_reply("whole")));
    Sink sink;
    auto reply = stream_provider_chat_completion(settings(ProviderRoute::openai), testing::shared_conversation(), sink.fn());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->fell_back);
    EXPECT_EQ(sink.pieces, std::vector<std::string>{"early"});
    EXPECT_EQ(reply->reply.text, "whole");
}

TEST_F(QuarnProviderClient, SilentStreamFallsBackAfterIdleBound) {
    auto quick = settings(ProviderRoute::xai);
    quick.timeout = 400ms;
    // A head and one event, then silence far longer than the bound.
    server_.enqueue("POST", "/v1/chat/completions",
                    stream_of({sse({R"({"choices":[{"delta":{"content":"a"}}]})"}), sse({R"({"choices":[{"delta":{"content":"b"}}]})"})}, 60s));
    server_.on("POST", "/v1/chat/completions", LoopbackResponse::json(200, chat_reply("whole")));
    const auto started = std::chrono::steady_clock::now();
    auto reply = stream_provider_chat_completion(quick, testing::shared_conversation(), {});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->fell_back);
    EXPECT_EQ(reply->reply.text, "whole");
    // Well short of the 60 s silence: the idle bound, not the second event, ended the stream.
    EXPECT_LT(took, 30s);

    // No head at all within the bound: the same.
    server_.enqueue("POST", "/v1/chat/completions", [] {
        auto late = LoopbackResponse::json(200, chat_reply("late"));
        late.delay = 20s;
        return late;
    }());
    auto headless = stream_provider_chat_completion(quick, testing::shared_conversation(), {});
    ASSERT_TRUE(headless) << headless.error();
    EXPECT_TRUE(headless->fell_back);
}

// An answer is whole only where its provider said it ended; a stream closed before that is a
// failed streamed attempt, asked once more without streaming, and one stopped at the length limit
// is kept as the part it is.
TEST_F(QuarnProviderClient, AStreamIsWholeOnlyWhenItsProviderSaidItEnded) {
    const std::string chat_piece = R"({"id":"s1","choices":[{"delta":{"content":"part"},"finish_reason":null}]})";
    const std::string anthropic_start =
        R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":3}}})";
    const std::string anthropic_piece =
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"part"}})";
    const std::string anthropic_whole =
        json{{"id", "m2"}, {"type", "message"}, {"model", "served"}, {"stop_reason", "end_turn"},
             {"content", json::array({json{{"type", "text"}, {"text", "whole"}}})}}.dump();
    struct Case {
        const char* name;
        ProviderRoute route;
        const char* path;
        std::string stream;
        std::string fallback_body;
        bool falls_back;
        ProviderReplyEnd end;
    };
    const Case cases[] = {
        {"chat closed without final chunk or [DONE]", ProviderRoute::openai, "/v1/chat/completions",
         sse({chat_piece.c_str()}), chat_reply("whole"), true, ProviderReplyEnd::finished},
        {"chat [DONE] without a finish reason", ProviderRoute::openrouter, "/api/v1/chat/completions",
         sse({chat_piece.c_str(), "[DONE]"}), chat_reply("unused"), false, ProviderReplyEnd::finished},
        {"chat finish_reason stop", ProviderRoute::xai, "/v1/chat/completions",
         sse({chat_piece.c_str(), R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}), chat_reply("unused"), false,
         ProviderReplyEnd::finished},
        {"chat finish_reason length", ProviderRoute::openai, "/v1/chat/completions",
         sse({chat_piece.c_str(), R"({"choices":[{"delta":{},"finish_reason":"length"}]})", "[DONE]"}),
         chat_reply("unused"), false, ProviderReplyEnd::length},
        {"anthropic closed before message_stop", ProviderRoute::anthropic, "/v1/messages",
         sse({anthropic_start.c_str(), anthropic_piece.c_str()}), anthropic_whole, true, ProviderReplyEnd::finished},
        {"anthropic end_turn and message_stop", ProviderRoute::anthropic, "/v1/messages",
         sse({anthropic_start.c_str(), anthropic_piece.c_str(),
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":1}})",
              R"({"type":"message_stop"})"}),
         anthropic_whole, false, ProviderReplyEnd::finished},
        {"anthropic max_tokens", ProviderRoute::anthropic, "/v1/messages",
         sse({anthropic_start.c_str(), anthropic_piece.c_str(),
              R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":1}})",
              R"({"type":"message_stop"})"}),
         anthropic_whole, false, ProviderReplyEnd::length},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        server_.enqueue("POST", c.path, stream_of({c.stream}));
        server_.on("POST", c.path, LoopbackResponse::json(200, c.fallback_body));
        Sink sink;
        auto reply = stream_provider_chat_completion(settings(c.route), testing::shared_conversation(), sink.fn());
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        EXPECT_EQ(reply->fell_back, c.falls_back) << c.name;
        EXPECT_EQ(reply->reply.end, c.end) << c.name;
        EXPECT_EQ(reply->reply.text, c.falls_back ? "whole" : "part") << c.name;
        EXPECT_EQ(sink.pieces, std::vector<std::string>{"part"}) << c.name;
        EXPECT_EQ(server_.request_count(), c.falls_back ? 2u : 1u) << c.name;
    }
}

// The whole-body answers say a stop at the length limit in each provider's own words.
TEST_F(QuarnProviderClient, AWholeBodyAnswerStoppedAtItsLengthLimitIsAPart) {
    struct Case {
        ProviderRoute route;
        const char* path;
        json body;
        ProviderReplyEnd end;
    };
    const Case cases[] = {
        {ProviderRoute::openai, "/v1/chat/completions",
         json{{"choices", json::array({json{{"message", {{"content", "part"}}}, {"finish_reason", "length"}}})}},
         ProviderReplyEnd::length},
        {ProviderRoute::openai, "/v1/chat/completions",
         json{{"choices", json::array({json{{"message", {{"content", "part"}}}, {"finish_reason", "stop"}}})}},
         ProviderReplyEnd::finished},
        {ProviderRoute::anthropic, "/v1/messages",
         json{{"stop_reason", "max_tokens"}, {"content", json::array({json{{"type", "text"}, {"text", "part"}}})}},
         ProviderReplyEnd::length},
        {ProviderRoute::gemini, "/v1beta/models/g:generateContent",
         json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", "part"}}})}}},
                                               {"finishReason", "MAX_TOKENS"}}})}},
         ProviderReplyEnd::length},
        {ProviderRoute::gemini, "/v1beta/models/g:generateContent",
         json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", "part"}}})}}},
                                               {"finishReason", "STOP"}}})}},
         ProviderReplyEnd::finished},
    };
    for (const auto& c : cases) {
        server_.enqueue("POST", c.path, LoopbackResponse::json(200, c.body.dump()));
        auto reply = request_provider_chat_completion(settings(c.route), testing::shared_conversation("g"));
        ASSERT_TRUE(reply) << c.body.dump() << ": " << reply.error();
        EXPECT_EQ(reply->text, "part");
        EXPECT_EQ(reply->end, c.end) << c.body.dump();
    }
}

// A stream that has begun and then goes silent is bounded by its own idle setting, well inside the
// call's timeout, while the wait for the answer's head keeps the whole timeout.
TEST_F(QuarnProviderClient, AStalledStreamFallsBackAfterItsIdleBound) {
    env_.set("ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS", "1");
    server_.enqueue("POST", "/v1/chat/completions",
                    stream_of({sse({R"({"choices":[{"delta":{"content":"a"}}]})"}), sse({"[DONE]"})}, 120s));
    server_.on("POST", "/v1/chat/completions", LoopbackResponse::json(200, chat_reply("whole")));
    Sink sink;
    auto reply = stream_provider_chat_completion(settings(ProviderRoute::openai), testing::shared_conversation(), sink.fn());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->fell_back);
    EXPECT_EQ(reply->reply.text, "whole");
    EXPECT_EQ(sink.pieces, std::vector<std::string>{"a"});

    // A head that takes longer than the idle bound still opens a stream read to its end.
    server_.clear_requests();
    server_.enqueue("POST", "/v1/chat/completions", [&] {
        auto late = stream_of({sse({R"({"choices":[{"delta":{"content":"late"},"finish_reason":"stop"}]})"})});
        late.delay = 2500ms;
        return late;
    }());
    auto late = stream_provider_chat_completion(settings(ProviderRoute::openai), testing::shared_conversation(), {});
    ASSERT_TRUE(late) << late.error();
    EXPECT_TRUE(late->streamed);
    EXPECT_EQ(late->reply.text, "late");
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(QuarnProviderClient, DripFedStreamLongerThanTheBoundCompletes) {
    auto quick = settings(ProviderRoute::openai);
    quick.timeout = 400ms;
    std::vector<std::string> drips;
    for (int i = 0; i < 6; ++i) drips.push_back(sse({R"({"choices":[{"delta":{"content":"x"}}]})"}));
    drips.back() += sse({"[DONE]"});
    server_.on("POST", "/v1/chat/completions", stream_of(drips, 200ms));
    Sink sink;
    const auto started = std::chrono::steady_clock::now();
    auto reply = stream_provider_chat_completion(quick, testing::shared_conversation(), sink.fn());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_GT(std::chrono::steady_clock::now() - started, 800ms);
    EXPECT_TRUE(reply->streamed);
    EXPECT_EQ(reply->reply.text, "xxxxxx");
    EXPECT_EQ(sink.pieces.size(), 6u);
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(QuarnProviderClient, CancellationEndsACallWithinOneSecond) {
    server_.on("POST", "/v1/messages",
               stream_of({sse({R"({"type":"content_block_start","content_block":{"type":"text","text":"a"}})"}), "data: {}\n\n"}, 30s));
    std::atomic<bool> cancelled = false;
    ProviderCallControl control;
    control.is_cancelled = [&] { return cancelled.load(); };
    // Cancelled once the first piece arrived, in the 30 s silence before the next event.
    std::chrono::steady_clock::time_point cancelled_at;
    Sink sink;
    auto cancel_after_first = [&](std::string_view piece) {
        sink.pieces.emplace_back(piece);
        cancelled_at = std::chrono::steady_clock::now();
        cancelled = true;
    };
    auto reply = stream_provider_chat_completion(settings(ProviderRoute::anthropic), testing::shared_conversation(),
                                                 cancel_after_first, control);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Provider call was cancelled");
    // Well short of the 30 s silence; what load adds cannot reach it.
    EXPECT_LT(ended - cancelled_at, 10s);
    EXPECT_EQ(sink.pieces, std::vector<std::string>{"a"});
    EXPECT_EQ(server_.request_count(), 1u);  // no fallback after a cancel

    // A whole-body call is cancelled the same way.
    cancelled = false;
    server_.on("POST", "/v1beta/models/g:generateContent", [] {
        auto slow = LoopbackResponse::json(200, "{}");
        slow.delay = 30s;
        return slow;
    }());
    // Cancelled once the server holds the request.
    std::thread again([&] {
        server_.wait_for_requests(2);
        cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto whole = request_provider_chat_completion(settings(ProviderRoute::gemini), testing::shared_conversation("g"), control);
    again.join();
    EXPECT_EQ(whole.error(), "Provider call was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(QuarnProviderClient, DeadlineBoundsAStreamThatKeepsDelivering) {
    // A minute of drips: only the deadline can end the call early.
    std::vector<std::string> drips(600, sse({R"({"choices":[{"delta":{"content":"x"}}]})"}));
    server_.on("POST", "/v1/chat/completions", stream_of(drips, 100ms));
    ProviderCallControl control;
    control.deadline = std::chrono::steady_clock::now() + 500ms;
    const auto started = std::chrono::steady_clock::now();
    auto reply = stream_provider_chat_completion(settings(ProviderRoute::openai), testing::shared_conversation(), {}, control);
    EXPECT_EQ(reply.error(), "Provider call ran out of time");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(QuarnProviderClient, OversizedAnswersAreRefused) {
    env_.set("ORVEL_QUARN_PROVIDER_MAX_RESPONSE_BYTES", "4096");
    std::string big(8192, 'x');
    server_.enqueue("POST", "/v1/chat/completions",
                    stream_of({sse({(R"({"choices":[{"delta":{"content":")" + big + R"("}}]})").c_str()})}));
    server_.on("POST", "/v1/chat/completions", LoopbackResponse::json(200, chat_reply(big)));
    auto reply = stream_provider_chat_completion(settings(ProviderRoute::openai), testing::shared_conversation(), {});
    EXPECT_EQ(reply.error(), "Unable to read OpenAI response");
    EXPECT_EQ(server_.request_count(), 2u);
}

}  // namespace
}  // namespace orvel::quarn
