/*
 * Pins the request bodies built for the OpenAI-style chat, Gemini, Anthropic and Codex formats,
 * mostly as exact compact JSON text. One shared conversation with a system prompt, two tool calls
 * and their results goes through the four builders, so the golden strings show how the same
 * messages are laid out in each format. The edge tests build small requests by hand to fix what
 * happens to null, blank and same-role messages and to missing call ids. The chat body is also
 * held to a JSON tree assembled here. Golden members are in alphabetical order because
 * nlohmann::json keeps object keys sorted.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "quarn/provider/provider_request_bodies.h"
#include "quarn/provider/provider_routes.h"
#include "quarn/provider/provider_test_conversation.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;
using testing::shared_conversation;

// Tool arguments travel as JSON text inside a string, which is why their quotes are escaped in the
// golden. The tool result {"ok":true} is likewise sent as text, not as an object.
TEST(QuarnProviderBodies, GoldenChatCompletions) {
    auto request = shared_conversation("openai/gpt-4.1-mini");
    const std::string golden =
        R"({"messages":[{"content":"You are Quarn.","role":"system"},{"content":"Write a note.","role":"user"},)"
        R"({"content":"Working on it.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"content\":\"hi\",\"path\":\"a.txt\"}","name":"fs.write"},"id":"call_1","type":"function"},)"
        R"({"function":{"arguments":"{\"path\":\"a.txt\"}","name":"mcp.docs.read"},"id":"call_2","type":"function"}]},)"
        R"({"content":"{\"ok\":true}","role":"tool","tool_call_id":"call_1"},{"content":"hi","role":"tool","tool_call_id":"call_2"},)"
        R"({"content":"Thanks.","role":"user"}],"model":"gpt-4.1-mini","stream":false,"temperature":0.2,"tool_choice":"auto",)"
        R"("tools":[{"function":{"description":"Write a file","name":"fs.write","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"},)"
        R"({"function":{"description":"Read a document","name":"mcp.docs.read","parameters":{"type":"object"}},"type":"function"}]})";
    EXPECT_EQ(build_openai_chat_body(ProviderRoute::openai, request, false), golden);
    // Streaming differs only in "stream"; OpenRouter keeps the vendor prefix.
    auto streamed = json::parse(build_openai_chat_body(ProviderRoute::openai, request, true));
    EXPECT_EQ(streamed["stream"], true);
    // Putting the flag back and writing the tree again must give the golden text, so a second
    // difference between the streamed and plain bodies would fail here.
    streamed["stream"] = false;
    EXPECT_EQ(to_compact_json(streamed), golden);
    EXPECT_EQ(json::parse(build_openai_chat_body(ProviderRoute::openrouter, request, false))["model"],
              "openai/gpt-4.1-mini");
}

// The system prompt moves out of the turns into systemInstruction, and both tool results share one
// user turn with the text that follows them. A tool message carries just its call id, so the
// function name is found through the earlier call: call_1 gives fs.write. The result {"ok":true}
// is an object and becomes the response itself, while hi is not JSON and is wrapped as
// {"content":"hi"}.
TEST(QuarnProviderBodies, GoldenGemini) {
    const std::string golden =
        R"({"contents":[{"parts":[{"text":"Write a note."}],"role":"user"},{"parts":[{"text":"Working on it."},)"
        R"({"functionCall":{"args":{"content":"hi","path":"a.txt"},"id":"call_1","name":"fs.write"}},)"
        R"({"functionCall":{"args":{"path":"a.txt"},"id":"call_2","name":"mcp.docs.read"}}],"role":"model"},)"
        R"({"parts":[{"functionResponse":{"id":"call_1","name":"fs.write","response":{"ok":true}}},)"
        R"({"functionResponse":{"id":"call_2","name":"mcp.docs.read","response":{"content":"hi"}}},{"text":"Thanks."}],"role":"user"}],)"
        R"("generationConfig":{"temperature":0.2},"systemInstruction":{"parts":[{"text":"You are Quarn."}]},)"
        R"("tools":[{"functionDeclarations":[{"description":"Write a file","name":"fs.write","parametersJsonSchema":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
        R"({"description":"Read a document","name":"mcp.docs.read","parametersJsonSchema":{"type":"object"}}]}]})";
    EXPECT_EQ(to_compact_json(*build_gemini_body(shared_conversation())), golden);
}

// Here arguments stay an object under "input", tool results stay text, and results plus the
// following user text form one user turn. The model " anthropic/claude-x " loses its outer spaces
// and then its prefix, leaving claude-x.
TEST(QuarnProviderBodies, GoldenAnthropic) {
    const std::string golden =
        R"({"max_tokens":2048,"messages":[{"content":[{"text":"Write a note.","type":"text"}],"role":"user"},)"
        R"({"content":[{"text":"Working on it.","type":"text"},{"id":"call_1","input":{"content":"hi","path":"a.txt"},"name":"fs.write","type":"tool_use"},)"
        R"({"id":"call_2","input":{"path":"a.txt"},"name":"mcp.docs.read","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"{\"ok\":true}","tool_use_id":"call_1","type":"tool_result"},{"content":"hi","tool_use_id":"call_2","type":"tool_result"},)"
        R"({"text":"Thanks.","type":"text"}],"role":"user"}],"model":"claude-x","system":"You are Quarn.",)"
        R"("tools":[{"description":"Write a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"fs.write"},)"
        R"({"description":"Read a document","input_schema":{"type":"object"},"name":"mcp.docs.read"}]})";
    EXPECT_EQ(to_compact_json(*build_anthropic_body(shared_conversation(" anthropic/claude-x "))), golden);
}

// Codex input is a flat list: each tool call and each tool output is an item of its own beside the
// messages, tied together by call_id. User text is typed input_text and assistant text
// output_text. The model " openai/GPT-5.6 " is trimmed, stripped of its prefix and mapped to
// gpt-5.6-sol.
TEST(QuarnProviderBodies, GoldenCodexResponses) {
    const std::string golden =
        R"({"input":[{"content":[{"text":"Write a note.","type":"input_text"}],"role":"user"},)"
        R"({"content":[{"text":"Working on it.","type":"output_text"}],"role":"assistant"},)"
        R"({"arguments":"{\"content\":\"hi\",\"path\":\"a.txt\"}","call_id":"call_1","name":"fs.write","type":"function_call"},)"
        R"({"arguments":"{\"path\":\"a.txt\"}","call_id":"call_2","name":"mcp.docs.read","type":"function_call"},)"
        R"({"call_id":"call_1","output":"{\"ok\":true}","type":"function_call_output"},{"call_id":"call_2","output":"hi","type":"function_call_output"},)"
        R"({"content":[{"text":"Thanks.","type":"input_text"}],"role":"user"}],"instructions":"You are Quarn.","model":"gpt-5.6-sol",)"
        R"("store":false,"stream":true,"tool_choice":"auto",)"
        R"("tools":[{"description":"Write a file","name":"fs.write","parameters":{"properties":{"path":{"type":"string"}},"type":"object"},"type":"function"},)"
        R"({"description":"Read a document","name":"mcp.docs.read","parameters":{"type":"object"},"type":"function"}]})";
    EXPECT_EQ(to_compact_json(*build_codex_responses_body(shared_conversation(" openai/GPT-5.6 "))), golden);
}

TEST(QuarnProviderBodies, ProbeIsFixedByteForByte) {
    const std::string golden =
        R"({"input":[{"content":[{"text":"ok","type":"input_text"}],"role":"user"}],)"
        R"("instructions":"Reply with only the word ok.","model":"gpt-5.6-luna","store":false,"stream":true})";
    EXPECT_EQ(to_compact_json(build_chatgpt_live_probe_body()), golden);
    // Building it a second time shows that the first call leaves nothing behind that changes the
    // text.
    EXPECT_EQ(to_compact_json(build_chatgpt_live_probe_body()), golden);
}

// Takes content and call id before the calls, so tests can leave off the rarer arguments; the
// struct itself is filled in the order role, calls, content, id.
ProviderChatMessage message(std::string role, std::optional<std::string> content,
                            std::optional<std::string> tool_call_id = std::nullopt,
                            std::vector<ProviderToolCall> calls = {}) {
    return ProviderChatMessage{std::move(role), std::move(calls), std::move(content), std::move(tool_call_id)};
}

// Null content is written as null, not dropped, but a missing tool_call_id is left out even on a
// tool message. The id depends on its presence and not on the role, so the user message keeps c9.
// With no tool definitions, both "tools" and "tool_choice" are absent.
TEST(QuarnProviderBodies, ChatCompletionsEdges) {
    ProviderChatRequest request{"m", {}, {}};
    request.messages = {message("system", std::nullopt), message("tool", "r"), message("user", "u", "c9"),
                        message("assistant", std::nullopt, std::nullopt, {{"c1", "t", json::object()}})};
    EXPECT_EQ(build_openai_chat_body(ProviderRoute::xai, request, false),
              R"({"messages":[{"content":null,"role":"system"},{"content":"r","role":"tool"},)"
              R"({"content":"u","role":"user","tool_call_id":"c9"},{"content":null,"role":"assistant","tool_calls":)"
              R"([{"function":{"arguments":"{}","name":"t"},"id":"c1","type":"function"}]}],"model":"m","stream":false,)"
              R"("temperature":0.2})");
}

// The body as the JSON tree writer writes it: the reference the text writer is held to.
json chat_body_tree(ProviderRoute route, const ProviderChatRequest& request, bool stream) {
    // An explicit array makes a request without messages print [] here; a default json value would
    // print null.
    json messages = json::array();
    for (const auto& message : request.messages) {
        json object{{"content", message.content ? json(*message.content) : json(nullptr)}, {"role", message.role}};
        if (message.tool_call_id) object["tool_call_id"] = *message.tool_call_id;
        // An empty call list leaves the member out instead of writing [].
        if (!message.tool_calls.empty()) {
            json calls = json::array();
            // Arguments are first turned into compact text and then stored as a string, so writing
            // the whole tree escapes them a second time: {"path":"a.txt"} ends up as
            // "{\"path\":\"a.txt\"}".
            for (const auto& call : message.tool_calls)
                calls.push_back(json{{"function", json{{"arguments", to_compact_json(call.arguments)}, {"name", call.name}}},
                                     {"id", call.id},
                                     {"type", "function"}});
            object["tool_calls"] = std::move(calls);
        }
        messages.push_back(std::move(object));
    }
    // The model id comes from the same normaliser that the route tests check on its own, so a
    // wrong prefix rule has to be caught there and not by this tree.
    json body{{"messages", std::move(messages)},
              {"model", normalize_provider_model_id(route, request.model)},
              {"stream", stream},
              {"temperature", 0.2}};
    // Both tool members hang on this one condition, so tool_choice cannot appear without a tools
    // list.
    if (!request.tool_definitions.empty()) {
        json tools = json::array();
        for (const auto& definition : request.tool_definitions)
            tools.push_back(json{{"function", json{{"description", definition.description},
                                                   {"name", definition.name},
                                                   {"parameters", definition.parameters}}},
                                 {"type", "function"}});
        body["tool_choice"] = "auto";
        body["tools"] = std::move(tools);
    }
    return body;
}

// The chat completions body written as text matches the tree's compact text
// byte for byte, escapes, ill-formed UTF-8 and absent members included.
TEST(QuarnProviderBodies, ChatCompletionsTextMatchesTheTree) {
    std::vector<std::pair<std::string, ProviderChatRequest>> cases;
    cases.emplace_back("shared", shared_conversation("openai/gpt-4.1-mini"));
    auto bare = shared_conversation();
    bare.tool_definitions.clear();
    // The members are role, calls, content and call id, so this is a user message with neither
    // content nor id.
    bare.messages = {{"user", {}, std::nullopt, std::nullopt}};
    cases.emplace_back("no tools, null content", bare);
    // The tool definitions stay in place here, so an empty messages array is checked next to a
    // filled tools array.
    auto empty = shared_conversation();
    empty.messages.clear();
    cases.emplace_back("no messages", empty);
    // The model holds one real backslash, so the model member needs escaping too, as well as
    // trimming.
    auto awkward = shared_conversation(" openrouter/x\\y ");
    // Covers characters with short escapes such as \n, control bytes without one such as 0x01, and
    // characters like DEL and the slash, whose treatment has to agree between both writers.
    awkward.messages.push_back({"user", {}, std::string("quote \" back \\ ctl \x01\x1f\b\f\n\r\t del \x7f / \u00e9 \U0001F600"),
                                std::nullopt});
    // Three kinds of broken UTF-8: 0xff can never occur, 0xc3 opens a two-byte sequence but a
    // space follows, and 0xe2 0x82 is a three-byte sequence cut off by the end of the string.
    awkward.messages.push_back({"user", {}, std::string("bad \xff\xc3 utf8 \xe2\x82"), std::nullopt});
    // The bad byte in the arguments passes through two rounds of writing, first as JSON and then
    // as a string inside the body. The keys z, a, m must come out sorted, and the empty content
    // must stay "" and not turn into null.
    awkward.messages.push_back({"assistant",
                                {{"c\"1", "n\xff", nlohmann::json{{"z", 1.5}, {"a", {nullptr, true, -3}}, {"m", "\xfe"}}}},
                                std::string(),
                                std::nullopt});
    awkward.messages.push_back({"tool", {}, std::nullopt, std::string("id\x02")});
    awkward.tool_definitions.push_back({"t\n", "d \xc0", nlohmann::json{{"e", 1e300}, {"k", "\x1b"}}});
    cases.emplace_back("escapes and ill-formed UTF-8", awkward);
    // Four requests, three routes and two stream values give 24 comparisons; the streamed message
    // names the failing combination.
    for (const auto& [name, request] : cases)
        for (ProviderRoute route : {ProviderRoute::openai, ProviderRoute::openrouter, ProviderRoute::xai})
            for (bool stream : {false, true})
                EXPECT_EQ(build_openai_chat_body(route, request, stream),
                          to_compact_json(chat_body_tree(route, request, stream)))
                    << name << ", route " << static_cast<int>(route) << ", stream " << stream;
}

// The two system texts are joined by a blank line, blank ones included, giving "  \n\ns". A system
// message between a and b does not split the user turn, and empty assistant or user text adds no
// part. No earlier call has id x, so the name falls back to "tool". The text 42 is read as a
// number.
TEST(QuarnProviderBodies, GeminiEdges) {
    ProviderChatRequest request{"m", {}, {}};
    request.messages = {message("system", "  "),     message("user", "a"),      message("system", "s"),
                        message("user", "b"),        message("tool", "42", "x"), message("tool", std::nullopt, ""),
                        message("assistant", ""),    message("user", "")};
    EXPECT_EQ(to_compact_json(*build_gemini_body(request)),
              R"({"contents":[{"parts":[{"text":"a"},{"text":"b"},{"functionResponse":{"id":"x","name":"tool","response":{"content":42}}},)"
              R"({"functionResponse":{"id":"","name":"tool","response":{"content":null}}}],"role":"user"}],)"
              R"("generationConfig":{"temperature":0.2},"systemInstruction":{"parts":[{"text":"  \n\ns"}]}})");
    // An absent id is an error, whereas the empty id above was accepted and sent as "".
    request.messages = {message("tool", "x")};
    EXPECT_EQ(build_gemini_body(request).error(), "Gemini tool result is missing its tool call id");
    // Only an object is sent as the response itself; any other JSON goes inside "content".
    request.messages = {message("tool", R"("t")", "y"), message("tool", "[1]", "z"), message("tool", "null", "n")};
    EXPECT_EQ(to_compact_json((*build_gemini_body(request))["contents"][0]["parts"]),
              R"([{"functionResponse":{"id":"y","name":"tool","response":{"content":"t"}}},)"
              R"({"functionResponse":{"id":"z","name":"tool","response":{"content":[1]}}},)"
              R"({"functionResponse":{"id":"n","name":"tool","response":{"content":null}}}])");
    // A tool's output nested past the JSON reader's depth is sent as its text,
    // never built into a value; 128 levels are still read.
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // One level on each side of the limit, so a shift by one in either direction fails.
    request.messages = {message("tool", nested(129), "deep"), message("tool", nested(128), "kept")};
    // Plain auto copies the parts out; a reference would dangle, because the body is a temporary
    // that ends with this statement.
    const auto parts = (*build_gemini_body(request))["contents"][0]["parts"];
    EXPECT_EQ(parts[0]["functionResponse"]["response"], (nlohmann::json{{"content", nested(129)}}));
    EXPECT_TRUE(parts[1]["functionResponse"]["response"]["content"].is_array());
}

// Neighbouring messages of one role merge into one turn. The system message and the contentless
// assistant message add nothing to the turns, so u, v and the tool result still end up together.
// Null tool content becomes "", and the capitalised Anthropic/ prefix is kept because prefix
// matching is case-sensitive.
TEST(QuarnProviderBodies, AnthropicEdges) {
    ProviderChatRequest request{"Anthropic/claude", {}, {}};
    request.messages = {message("assistant", "a"), message("assistant", "b"), message("user", "u"),
                        message("system", "s"),    message("user", "v"),      message("assistant", std::nullopt),
                        message("tool", std::nullopt, "c")};
    EXPECT_EQ(to_compact_json(*build_anthropic_body(request)),
              R"({"max_tokens":2048,"messages":[{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"assistant"},)"
              R"({"content":[{"text":"u","type":"text"},{"text":"v","type":"text"},{"content":"","tool_use_id":"c","type":"tool_result"}],"role":"user"}],)"
              R"("model":"Anthropic/claude","system":"s"})");
    request.messages = {message("tool", "x")};
    EXPECT_EQ(build_anthropic_body(request).error(), "Anthropic tool result is missing its tool call id");
}

// A blank system text gives empty instructions here, unlike Gemini, which keeps the spaces. The
// blank user text yields no message item, yet the call attached to it is still sent. The model
// openai/ is nothing but prefix and becomes "".
TEST(QuarnProviderBodies, CodexEdges) {
    ProviderChatRequest request{"openai/", {}, {}};
    request.messages = {message("system", "   "), message("user", "  ", std::nullopt, {{"c1", "t", json::object()}}),
                        message("tool", std::nullopt, "c1")};
    EXPECT_EQ(to_compact_json(*build_codex_responses_body(request)),
              R"({"input":[{"arguments":"{}","call_id":"c1","name":"t","type":"function_call"},)"
              R"({"call_id":"c1","output":"","type":"function_call_output"}],"instructions":"","model":"","store":false,"stream":true})");
    // Near misses of gpt-5.6 pass through unchanged, letter case included, so the mapping must
    // match the whole name and not its start.
    for (const char* model : {"gpt-5.6-mini", "GPT-5.6x"}) {
        request.model = model;
        EXPECT_EQ((*build_codex_responses_body(request))["model"], model);
    }
    // An id made of spaces counts as missing for Codex.
    request.messages = {message("tool", "x", "  ")};
    EXPECT_EQ(build_codex_responses_body(request).error(), "OpenAI Codex tool output is missing its call id");
}

}  // namespace
}  // namespace orvel::quarn
