/*
 * Feeds event stream text, recorded or written inline, through the parser and checks three
 * results: the payloads it frames, the text pieces it hands to a sink and the replies the
 * assemblies build. Framing tests stop at a list of events. Assembly tests go on to the assembly's
 * finish(), the place where a bad event, an incomplete tool call or an empty reply comes out as an
 * error. The Codex tests also read whole bodies as text and compare that with the event by event
 * route. Error texts are compared in full, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "quarn/provider/codex_responses_reader.h"
#include "quarn/provider/provider_event_stream.h"
#include "quarn/provider/provider_stream_fixture.h"
#include "quarn/provider/stream_assembly.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;

using testing::parse_codex_responses_payloads;
using testing::assemble_provider_stream;
using testing::assemble_provider_stream_text;
using testing::provider_stream_fixture;
using testing::read_provider_event_text;

// Gathers what a text sink receives, in order of arrival. Each view is copied into a string, so
// the pieces stay readable after the parser has moved on.
struct Collected {
    std::vector<std::string> pieces;
    // The returned sink captures this, so the Collected must stay in place and outlive any parser
    // that holds the sink.
    TextDeltaSink sink() {
        return [this](std::string_view piece) { pieces.emplace_back(piece); };
    }
};

TEST(QuarnEventStream, FramingRules) {
    Collected seen;
    // CRLF and LF alike, lone CR kept inside the line, multi-line data joined by LF,
    // [DONE] (also with blanks) skipped, a value merely starting with [DONE] kept,
    // other fields and comments ignored, a last event without a blank line still counts.
    const std::string text =
        ": comment\r\nevent: x\r\nid: 1\r\ndata: {\"a\":\r\ndata:   1}  \r\n\r\n"
        "data: [DONE]  \n\ndata:\ndata:   \n\n DATA: no\nDATA: no\n\n"
        "data: one\rtwo\n\ndata: [DONE]x\n\ndata: last";
    // In the first event the second data line is "  1}  "; its outer blanks go and the lines join
    // to "{\"a\":\n1}". The event whose two data lines are blank yields no payload. Neither DATA
    // line counts, so the field name is matched by case.
    auto payloads = read_provider_event_text(text, "OpenAI", seen.sink());
    ASSERT_TRUE(payloads) << payloads.error();
    EXPECT_EQ(*payloads, (std::vector<std::string>{"{\"a\":\n1}", "one\rtwo", "[DONE]x", "last"}));
    // One payload is an object without a text delta and the others are not JSON. Framing delivers
    // them all the same, because judging the content is left to the consumer, and the sink stays
    // silent.
    EXPECT_TRUE(seen.pieces.empty());

    // A stream that ends without one payload is an error, not an empty list. Comments, an event
    // field and [DONE] do not count as payloads.
    for (const char* empty : {"", ": only comments\nevent: e\n\ndata: [DONE]\n\n", "\n\n\n"})
        EXPECT_EQ(read_provider_event_text(empty, "Grok", {}).error(), "Grok returned an empty event stream");
    // The byte C3 opens a two-byte UTF-8 character and must be followed by a byte from 80 to BF;
    // "(" is 28, so the text is not valid UTF-8 and the read fails.
    EXPECT_EQ(read_provider_event_text("data: \xC3(\n\n", "Anthropic", {}).error(),
              "Unable to read Anthropic event stream");
}

TEST(QuarnEventStream, ChunkBoundariesDoNotMatter) {
    const std::string text = provider_stream_fixture("chat_completions_fragments.sse");
    auto whole = read_provider_event_text(text, "OpenAI", {});
    ProviderStreamEventList list;
    ProviderEventStreamParser parser("OpenAI", {}, list);
    // One byte per call puts a cut at every possible place, inside field names, line ends and any
    // multi-byte character, so unfinished input has to carry over from one feed() to the next.
    for (char c : text) ASSERT_TRUE(parser.feed(std::string_view(&c, 1)));
    // The list is complete only after this call, since a last event without a blank line cannot be
    // known to have ended before it.
    ASSERT_TRUE(parser.finish());
    const auto& events = list.events;
    // The sizes must match before the loop, which indexes events up to the size of the other list.
    ASSERT_EQ(events.size(), whole->size());
    for (std::size_t i = 0; i < whole->size(); ++i) EXPECT_EQ(events[i].payload, (*whole)[i]);
}

// The sink gets text by the shape of the event. A block start and a block delta give their text,
// while a partial_json fragment gives nothing. An unknown type with choices is still read as a
// chat completions chunk ("e"). An empty content makes no piece, and the closing done event is not
// passed on, as its text is not a delta.
TEST(QuarnEventStream, TextPiecesByEventType) {
    Collected seen;
    ProviderStreamEventList list;
    ProviderEventStreamParser parser("OpenAI", seen.sink(), list);
    for (const char* payload : {
             R"({"type":"content_block_start","content_block":{"text":"a"}})",
             R"({"type":"content_block_delta","delta":{"text":"b"}})",
             R"({"type":"content_block_delta","delta":{"partial_json":"{}"}})",
             R"({"type":"response.output_text.delta","delta":"c"})",
             R"({"choices":[{"delta":{"content":"d"}}]})",
             R"({"type":"other","choices":[{"delta":{"content":"e"}}]})",
             R"({"choices":[{"delta":{"content":""}}]})",
             R"({"type":"response.output_text.done","text":"no"})",
         })
        ASSERT_TRUE(parser.feed(std::string("data: ") + payload + "\n\n"));
    ASSERT_TRUE(parser.finish());
    // All eight events reach the list although only five gave text: the sink runs beside the
    // consumer and filters nothing out for it.
    EXPECT_EQ(list.events.size(), 8u);
    EXPECT_EQ(seen.pieces, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(QuarnStreamAssembly, RecordedChatCompletions) {
    Collected seen;
    ChatCompletionsStreamAssembly assembly("OpenAI", "gpt-x");
    auto reply = assemble_provider_stream_text(assembly, provider_stream_fixture("chat_completions_fragments.sse"),
                                               "OpenAI", seen.sink());
    // The pieces joined in order equal the reply's text below, so what was shown live and what is
    // returned agree.
    EXPECT_EQ(seen.pieces, (std::vector<std::string>{"Let me ", "check."}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "Let me check.");
    EXPECT_EQ(reply->response_id, "chatcmpl-1");
    // The model named in the stream replaces the "gpt-x" the assembly was built with, which is
    // only the initial value.
    EXPECT_EQ(reply->model, "gpt-4.1-mini-2025");
    EXPECT_EQ(to_compact_json(reply->usage), R"({"completion_tokens":7,"prompt_tokens":12,"total_tokens":19})");
    ASSERT_EQ(reply->tool_calls.size(), 2u);
    EXPECT_EQ(reply->tool_calls[0].id, "call_1");
    EXPECT_EQ(reply->tool_calls[0].name, "fs_write_1a2b");
    // Arguments are compared after parsing and printing again, so neither spacing nor the places
    // where the stream cut them matter.
    EXPECT_EQ(to_compact_json(reply->tool_calls[0].arguments), R"({"path":"a.txt"})");
    EXPECT_EQ(to_compact_json(reply->tool_calls[1].arguments), "{}");
}

// Turns literals into the strings the helpers take. The braces pick the iterator range
// constructor, because a pointer to const char* cannot itself become a std::string.
std::vector<std::string> chunks(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(QuarnStreamAssembly, ChatCompletionsEdges) {
    // A server repeating the id and name in every fragment still gives one id.
    auto repeated = assemble_provider_stream(
        ChatCompletionsStreamAssembly("OpenRouter", "m"),
        chunks({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":"{"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":"}"}}]}}]})"}), "OpenRouter");
    // Id and name are not appended like the arguments are: the fragments "{" and "}" join to "{}",
    // while the id stays "call_1" and does not become "call_1call_1".
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->tool_calls[0].id, "call_1");
    EXPECT_EQ(repeated->tool_calls[0].name, "read");
    // A reply with tool calls only has no text at all, which is different from an empty text.
    EXPECT_FALSE(repeated->text);

    // Fragments without an index open the next position.
    auto unindexed = assemble_provider_stream(
        ChatCompletionsStreamAssembly("OpenAI", "m"),
        chunks({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"x"}},{"index":1,"id":"b","function":{"name":"y"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"z"}}]}}]})"}), "OpenAI");
    ASSERT_TRUE(unindexed);
    // The first chunk fills positions 0 and 1, so the call without an index becomes position 2
    // instead of being merged into one of them.
    ASSERT_EQ(unindexed->tool_calls.size(), 3u);
    EXPECT_EQ(unindexed->tool_calls[2].id, "c");

    struct Case {
        std::vector<std::string> payloads;
        const char* error;
    };
    // An error member counts as a failure even when it is null and choices stand beside it;
    // without a message the general words are used. The first failure is kept: after "quota" the
    // unreadable "nope" changes nothing. A call without an id, arguments cut off at "{" and text
    // made only of line feeds are each refused when the reply is finished.
    const Case failures[] = {
        {chunks({"nope"}), "Grok returned an invalid SSE event"},
        {chunks({R"({"error":null,"choices":[{"delta":{"content":"x"}}]})"}), "Grok streaming response failed: provider request failed"},
        {chunks({R"({"error":{"message":"quota"}})", "nope"}), "Grok streaming response failed: quota"},
        {chunks({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"x"}}]}}]})"}), "Grok streaming tool call is incomplete"},
        {chunks({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"x","arguments":"{"}}]}}]})"}), "Grok streaming tool arguments are invalid"},
        {chunks({R"({"choices":[{"delta":{"content":"\n\n"}}]})"}), "Grok stream completed without text or tool calls"},
    };
    // Every case gets a new assembly, because an assembly holds the state of one stream and an
    // earlier failure would carry over.
    for (const auto& c : failures)
        EXPECT_EQ(assemble_provider_stream(ChatCompletionsStreamAssembly("Grok", "m"), c.payloads, "Grok").error(), c.error)
            << c.payloads[0];

    auto usage = assemble_provider_stream(
        ChatCompletionsStreamAssembly("OpenAI", "m"),
        chunks({R"({"choices":[{"delta":{"content":" hi "}}],"usage":{"total_tokens":3}})", R"({"usage":null})"}), "OpenAI");
    // Streamed text keeps its outer blanks; only text that is blank throughout counts as missing.
    EXPECT_EQ(usage->text, " hi ");
    // The later "usage":null does not erase the count that came before it.
    EXPECT_EQ(usage->usage["total_tokens"], 3);
}

TEST(QuarnStreamAssembly, RecordedAnthropic) {
    Collected seen;
    AnthropicStreamAssembly assembly("claude-x");
    auto reply = assemble_provider_stream_text(assembly, provider_stream_fixture("anthropic_blocks.sse"), "Anthropic",
                                               seen.sink());
    EXPECT_EQ(seen.pieces, (std::vector<std::string>{"Reading ", "now."}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "Reading now.");
    EXPECT_EQ(reply->response_id, "msg_1");
    EXPECT_EQ(reply->model, "claude-x-1");
    EXPECT_EQ(to_compact_json(reply->usage), R"({"input_tokens":25,"output_tokens":42})");
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->tool_calls[0].id, "toolu_1");
    EXPECT_EQ(to_compact_json(reply->tool_calls[0].arguments), R"({"path":"a.txt"})");
}

TEST(QuarnStreamAssembly, AnthropicEdges) {
    auto start_input = assemble_provider_stream(
        AnthropicStreamAssembly("m"),
        chunks({R"({"type":"content_block_start","index":-1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"k":1}}})"}), "Anthropic");
    // An index of -1 is accepted, and the input given at the block start serves as the arguments
    // when no input_json_delta follows.
    ASSERT_TRUE(start_input);
    EXPECT_EQ(to_compact_json(start_input->tool_calls[0].arguments), R"({"k":1})");

    auto cleared = assemble_provider_stream(
        AnthropicStreamAssembly("m"),
        chunks({R"({"type":"message_start","message":{"id":"a"}})", R"({"type":"message_start","message":{"id":5}})",
                R"({"type":"content_block_start","content_block":{"type":"text"}})",
                R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})"}), "Anthropic");
    // The last message_start decides the response id: the number 5 is not a usable id, so it
    // clears the earlier "a" instead of leaving it. The block start and the delta both lack an
    // index and still meet in the same block, giving "x".
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->response_id);
    EXPECT_EQ(cleared->text, "x");

    struct Case {
        std::vector<std::string> payloads;
        const char* error;
    };
    // An id made of blanks counts as missing. The fragment {"a" never becomes a whole object, so
    // the arguments are invalid. A ping and a message_stop add nothing to the reply, so a stream
    // of just these ends as an empty one.
    const Case failures[] = {
        {chunks({"{"}), "Anthropic returned an invalid SSE event"},
        {chunks({R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}), "Anthropic streaming response failed: Overloaded"},
        {chunks({R"({"type":"content_block_start","content_block":{"type":"tool_use","id":" ","name":"n"}})"}), "Anthropic streaming tool call is incomplete"},
        {chunks({R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"n"}})",
                 R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}})"}), "Anthropic streaming tool arguments are invalid"},
        {chunks({R"({"type":"ping"})", R"({"type":"message_stop"})"}), "Anthropic stream completed without text or tool calls"},
    };
    for (const auto& c : failures)
        EXPECT_EQ(assemble_provider_stream(AnthropicStreamAssembly("m"), c.payloads, "Anthropic").error(), c.error);
}

TEST(QuarnCodexReader, RecordedDedupeAndText) {
    auto reply = parse_codex_responses_events("gpt-5.6", provider_stream_fixture("codex_dedupe.sse"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "Checking the file.");
    EXPECT_EQ(reply->response_id, "resp_2");
    EXPECT_EQ(reply->model, "gpt-5.6-sol-2026");
    EXPECT_EQ(to_compact_json(reply->usage), R"({"input_tokens":9,"output_tokens":4})");
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    EXPECT_EQ(reply->tool_calls[0].id, "call_1");

    // The same recording again, this time framed by the parser and handed to the assembly as
    // parsed values. Both routes must agree on the text and on the single tool call.
    ProviderStreamEventList list;
    ProviderEventStreamParser parser("OpenAI ChatGPT/Codex", {}, list);
    ASSERT_TRUE(parser.feed(provider_stream_fixture("codex_dedupe.sse")));
    ASSERT_TRUE(parser.finish());
    auto streamed = parse_codex_responses_payloads("gpt-5.6", list.events);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->text, reply->text);
    EXPECT_EQ(streamed->tool_calls.size(), 1u);
}

TEST(QuarnCodexReader, StreamedEventSpanningSeveralDataLinesIsKept) {
    Collected seen;
    ProviderStreamEventList list;
    ProviderEventStreamParser parser("OpenAI ChatGPT/Codex", seen.sink(), list);
    // The event is split between two members, where the LF that joins the data lines is plain JSON
    // whitespace.
    ASSERT_TRUE(parser.feed("data: {\"type\":\"response.output_text.delta\",\ndata: \"delta\":\"Hi there\"}\n\n"));
    ASSERT_TRUE(parser.finish());
    auto reply = parse_codex_responses_payloads("m", list.events);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "Hi there");
    // The sink is called once, with the text of the whole event, because neither data line is
    // readable JSON alone.
    EXPECT_EQ(seen.pieces, std::vector<std::string>{"Hi there"});
}

TEST(QuarnCodexReader, FailureEvents) {
    // Text that came before a failure event is returned as a reply; with no text, as in the next
    // check, the failure becomes the error.
    EXPECT_EQ(parse_codex_responses_events("m", provider_stream_fixture("codex_failure_after_text.sse"))->text, "Partial answer");
    EXPECT_EQ(parse_codex_responses_events("m", provider_stream_fixture("codex_failure_only.sse")).error(),
              "OpenAI ChatGPT/Codex response failed: max_output_tokens");
    // A failure event without details falls back to the general words.
    EXPECT_EQ(parse_codex_responses_events("m", "data: {\"type\":\"response.incomplete\"}\n").error(),
              "OpenAI ChatGPT/Codex response failed: provider request failed");
    EXPECT_EQ(parse_codex_responses_events("m", "data: {\"type\":\"response.created\"}\n").error(),
              "OpenAI ChatGPT/Codex stream completed without text or tool calls");
    // A body without any data line is read as one plain JSON response, so an HTML page fails as
    // non-JSON and not as an empty stream.
    EXPECT_EQ(parse_codex_responses_events("m", "<html>").error(), "OpenAI ChatGPT/Codex returned a non-JSON response");
}

TEST(QuarnCodexReader, ItemsAndPlainBody) {
    // A whole response body in place of a stream. Its message text is trimmed from " hi " to "hi",
    // and arguments given as an object are taken as they are, without being parsed from a string.
    auto plain = parse_codex_responses_events(
        "m", R"({"id":"r","output":[{"type":"message","content":[{"type":"text","text":" hi "}]},)"
             R"({"type":"function_call","call_id":"c","name":"n","arguments":{"a":1}}]})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->text, "hi");
    EXPECT_EQ(to_compact_json(plain->tool_calls[0].arguments), R"({"a":1})");
    EXPECT_EQ(plain->response_id, "r");

    // The text of a done event is used when no delta came before it.
    auto done_text = parse_codex_responses_events("m", "data: {\"type\":\"response.output_text.done\",\"text\":\"T\"}\n");
    EXPECT_EQ(done_text->text, "T");

    // A null call_id does not fall back to the item's own id "x", a blank name counts as missing,
    // and an empty arguments string is an error and not an empty object.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"type":"function_call","call_id":null,"id":"x","name":"n"})", "OpenAI Codex function call is missing a call id"},
        {R"({"type":"function_call","call_id":"c","name":" "})", "OpenAI Codex function call is missing a function name"},
        {R"({"type":"function_call","call_id":"c","name":"n","arguments":""})", "OpenAI Codex function arguments are not valid JSON"},
    };
    // The item is spliced into an output_item.done event, whose closing brace follows it. A single
    // line end is enough here, as the end of the body also ends the event.
    for (auto [item, error] : failures)
        EXPECT_EQ(parse_codex_responses_events("m", std::string("data: {\"type\":\"response.output_item.done\",\"item\":") + item + "}\n").error(), error);
}

}  // namespace
}  // namespace orvel::quarn
