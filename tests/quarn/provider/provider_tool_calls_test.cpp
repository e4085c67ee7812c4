/*
 * Checks how tool calls are read out of the chat completions, Gemini and Anthropic forms, and how
 * tool ids are turned into names a provider accepts and back again. The parsers share a pattern:
 * missing arguments become an empty object, a missing name is an error, and one bad call refuses
 * its whole list. Arguments that arrive as text are parsed on their own, so the nesting limit is
 * tested on them separately. The name test sends a request out through a ProviderToolNameMap and a
 * reply back through the same map.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "quarn/provider/provider_tool_calls.h"
#include "quarn/provider/provider_tool_names.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;

TEST(QuarnToolCallParsing, ChatCompletionsForm) {
    // A string is parsed as JSON, so "null" gives the value null, while an object is taken
    // directly and an absent member gives {}.
    const std::pair<const char*, const char*> ok[] = {
        {R"({"id":"a","function":{"name":"n","arguments":"{}"}})", "{}"},
        {R"({"id":"a","function":{"name":"n","arguments":"null"}})", "null"},
        {R"({"id":"a","function":{"name":"n","arguments":{"b":1}}})", R"({"b":1})"},
        {R"({"id":"a","function":{"name":"n"}})", "{}"},
    };
    for (auto [text, arguments] : ok) {
        auto call = parse_provider_tool_call(json::parse(text));
        ASSERT_TRUE(call) << text;
        EXPECT_EQ(to_compact_json(call->arguments), arguments);
    }
    // An empty string is refused although an absent member is fine. The last case lacks both id
    // and function and reports the id, so the id is checked first.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"id":"a","function":{"name":"n","arguments":""}})", "Provider tool arguments are not valid JSON"},
        {R"({"id":"a"})", "Provider tool call is missing a function"},
        {R"({"id":"a","function":{"name":""}})", "Provider tool call is missing a function name"},
        {R"({"type":"function"})", "Provider tool call is missing an id"},
    };
    for (auto [text, error] : bad) EXPECT_EQ(parse_provider_tool_call(json::parse(text)).error(), error);
    auto list = json::parse(R"([{"id":"a","function":{"name":"n"}},{"function":{"name":"n"}},{"id":"c","function":{"name":"n"}}])");
    // The second of three calls has no id, and the whole list fails; the good calls around it are
    // not returned.
    EXPECT_EQ(parse_provider_tool_calls(list).error(), "Provider tool call is missing an id");
}

TEST(QuarnToolCallParsing, ArgumentsNestedWithoutEndAreRefusedByTheReader) {
    // 100,000 open brackets, closed again: valid JSON by grammar, but far too deep for a reader
    // that recurses once per level, so it must be refused by a limit.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string refused = "Provider reply refused by the JSON reader: nesting deeper than 128 levels";
    // The deep text is only a string inside this object, so the nesting is met when the arguments
    // are parsed and not before.
    auto whole = parse_provider_tool_call(json{{"id", "call_1"}, {"function", {{"name", "fs_list"}, {"arguments", deep}}}});
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), refused);
    auto streamed = finalize_streamed_tool_call("call_1", "fs_list", deep, "OpenAI");
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), refused);
    // Not JSON at all keeps its own words; 128 levels still read.
    EXPECT_EQ(finalize_streamed_tool_call("call_1", "fs_list", "{", "OpenAI").error(),
              "OpenAI streaming tool arguments are invalid");
    // Exactly 128 levels is the deepest input that still reads.
    EXPECT_TRUE(finalize_streamed_tool_call("call_1", "fs_list", std::string(128, '[') + std::string(128, ']'), "OpenAI"));
    // A repeated key reads as it always did, the last one winning; nested too deep it is refused.
    EXPECT_EQ(finalize_streamed_tool_call("call_1", "fs_list", R"({"a":1,"a":2})", "OpenAI")->arguments, json({{"a", 2}}));
    // The deep value sits under a repeated key, so the limit must hold there too.
    EXPECT_EQ(finalize_streamed_tool_call("call_1", "fs_list", R"({"a":1,"a":)" + deep + "}", "OpenAI").error(), refused);
}

TEST(QuarnToolCallParsing, GeminiForm) {
    auto parts = json::parse(R"([{"text":"t"},{"functionCall":{"name":"a"}},{"functionCall":{"name":"b","id":"","args":"s"}}])");
    auto calls = parse_gemini_function_calls(parts, std::string("R"));
    ASSERT_TRUE(calls);
    // A call without an id gets the response id, ".tool." and its place among all parts counted
    // from 1. The text part counts as well, so the first call, second in the list, is "R.tool.2".
    EXPECT_EQ((*calls)[0].id, "R.tool.2");
    // An empty id is treated like a missing one.
    EXPECT_EQ((*calls)[1].id, "R.tool.3");
    EXPECT_EQ((*calls)[1].arguments, "s");
    // Without a response id the fixed prefix "gemini.response" takes its place.
    EXPECT_EQ((*parse_gemini_function_calls(parts, std::nullopt))[0].id, "gemini.response.tool.2");
    auto bad = json::parse(R"([{"functionCall":{"name":"a"}},{"functionCall":{"args":{}}}])");
    EXPECT_EQ(parse_gemini_function_calls(bad, std::nullopt).error(), "Gemini function call is missing a name");
}

TEST(QuarnToolCallParsing, AnthropicForm) {
    // Blocks that are not of type tool_use, or have no type, are skipped, and finding no call is
    // an empty list and not an error.
    EXPECT_TRUE(parse_anthropic_tool_uses(json::parse(R"([{"type":"text","text":"x"},{"text":"y"}])"))->empty());
    EXPECT_EQ(parse_anthropic_tool_uses(json::parse(R"([{"type":"tool_use"}])")).error(), "Anthropic tool use is missing an id");
    EXPECT_EQ(parse_anthropic_tool_uses(json::parse(R"([{"type":"tool_use","id":"i"}])")).error(), "Anthropic tool use is missing a name");
    auto calls = parse_anthropic_tool_uses(json::parse(R"([{"type":"tool_use","id":"i","name":"n"}])"));
    EXPECT_EQ(to_compact_json((*calls)[0].arguments), "{}");
}

TEST(QuarnToolNames, SafeNamesAreValidDistinctAndReversible) {
    // "fs.write" and "fs_write" would become the same name if dots were just replaced by
    // underscores. The last id is 81 characters long, so it has to be shortened to fit into 64.
    const char* ids[] = {"fs.write", "fs_write", "mcp.server.tool", "shell.exec",
                         "mcp.a-very-long-server-name-that-goes-on.and-a-tool-name-that-is-also-rather-long"};
    std::set<std::string> names;
    for (const char* id : ids) {
        auto safe = provider_safe_tool_name(id);
        EXPECT_LE(safe.size(), 64u) << id;
        // The cast matters because std::isalnum is undefined for a negative char.
        for (char c : safe) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << safe;
        // The same id must give the same name each time, or calls in an earlier turn would no
        // longer match their definitions.
        EXPECT_EQ(provider_safe_tool_name(id), safe);
        names.insert(safe);
    }
    EXPECT_EQ(names.size(), std::size(ids));
    // A name that is already acceptable stays as it is.
    EXPECT_EQ(provider_safe_tool_name("fs_write"), "fs_write");

    // "mcp.server.tool" appears only in an old assistant turn and has no definition, yet the map
    // must cover it in both directions.
    ProviderChatRequest request{"m", {{"assistant", {{"c0", "mcp.server.tool", json::object()}}, std::nullopt, std::nullopt}},
                                {{"fs.write", "d", json::object()}}};
    auto map = ProviderToolNameMap::for_request(request);
    auto wire = map.to_provider(request);
    EXPECT_EQ(wire.tool_definitions[0].name, provider_safe_tool_name("fs.write"));
    EXPECT_EQ(wire.messages[0].tool_calls[0].name, provider_safe_tool_name("mcp.server.tool"));
    ProviderChatReply reply;
    reply.tool_calls = {{"c1", provider_safe_tool_name("fs.write"), json::object()},
                        {"c2", provider_safe_tool_name("mcp.server.tool"), json::object()},
                        {"c3", "unknown_tool", json::object()}};
    auto back = map.to_tool_ids(reply);
    EXPECT_EQ(back.tool_calls[0].name, "fs.write");
    EXPECT_EQ(back.tool_calls[1].name, "mcp.server.tool");
    // A name the map does not hold comes back unchanged instead of being dropped.
    EXPECT_EQ(back.tool_calls[2].name, "unknown_tool");
}

}  // namespace
}  // namespace orvel::quarn
