// The scanned reading of stream events against the whole parse: every recorded
// stream, cut anywhere and framed every way, must give the same text pieces and
// the same reply (or error) byte for byte.
#include <gtest/gtest.h>

#include <memory>

#include "core/json.h"
#include "quarn/provider/codex_responses_reader.h"
#include "quarn/provider/provider_event_stream.h"
#include "quarn/provider/provider_stream_fixture.h"
#include "quarn/provider/stream_assembly.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;

using testing::provider_stream_fixture;

// The stream formats under test; each has its own assembly.
enum class Route { chat_completions, anthropic, codex };
constexpr Route kRoutes[] = {Route::chat_completions, Route::anthropic, Route::codex};

// Builds a new assembly for each reading, since one holds the state of a single stream. The model
// "m" is just the initial value, so a reply that shows another model took it from the stream.
std::unique_ptr<ProviderStreamAssembly> assembly_for(Route route) {
    switch (route) {
        case Route::chat_completions: return std::make_unique<ChatCompletionsStreamAssembly>("OpenAI", "m");
        case Route::anthropic: return std::make_unique<AnthropicStreamAssembly>("m");
        case Route::codex: return std::make_unique<CodexResponsesStreamAssembly>("m");
    }
    // Reached by no enumerator; it is here because the function must return a value after the
    // switch. A new Route needs its own case, or read_stream dereferences this null.
    return nullptr;
}

// Flattens a reply into one line of JSON, so two readings can be compared as strings and a
// difference shows up readably in the test output. An absent id or text prints as null, which
// keeps it apart from an empty string.
std::string describe(const Result<ProviderChatReply>& reply) {
    if (!reply) return "error: " + reply.error();
    // Made an array explicitly, so that a reply without calls prints [] and not null.
    json calls = json::array();
    for (const auto& call : reply->tool_calls)
        calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    json out = {{"model", reply->model},
                {"response_id", reply->response_id ? json(*reply->response_id) : json()},
                {"text", reply->text ? json(*reply->text) : json()},
                {"usage", reply->usage},
                {"tool_calls", calls}};
    return to_compact_json(out);
}

// Counts the events the scanner took before handing them on.
class CountingConsumer final : public ProviderStreamEventConsumer {
public:
    // Keeps only a reference, so the wrapped consumer has to outlive this one.
    explicit CountingConsumer(ProviderStreamEventConsumer& next) : next_(next) {}
    void add_event(const ProviderStreamEventView& event) override {
        ++events;
        // The scanned pointer is set only for an event the scanner took; an event that went to the
        // whole parse arrives without it.
        if (event.scanned) ++scanned;
        next_.add_event(event);
    }
    std::size_t events = 0;
    std::size_t scanned = 0;

private:
    ProviderStreamEventConsumer& next_;
};

// What one reading of a stream produced: the sink's pieces in order, the described reply or error,
// and the two event counts.
struct Outcome {
    std::vector<std::string> pieces;
    std::string reply;
    std::size_t events = 0;
    std::size_t scanned = 0;
};

// Reads a whole text through one route, in chunks of the given size and with the given reading,
// and records all that can be observed from outside. The parser feeds the counter, which feeds the
// assembly. A chunk size of zero is allowed only for an empty text, as the loop would otherwise
// never advance.
Outcome read_stream(Route route, std::string_view text, StreamEventReading reading, std::size_t chunk_size) {
    Outcome out;
    // The order of these locals matters: the counter refers to the assembly and the parser to the
    // counter, so each is destroyed before what it uses.
    auto assembly = assembly_for(route);
    CountingConsumer counting(*assembly);
    ProviderEventStreamParser parser("OpenAI", [&](std::string_view piece) { out.pieces.emplace_back(piece); },
                                     counting, 0, reading);
    // A default Status means success, which lets the loop start; the first refused chunk ends it.
    Status status;
    // substr shortens the last chunk by itself: five bytes in chunks of two are fed as 2, 2 and 1.
    for (std::size_t at = 0; status && at < text.size(); at += chunk_size)
        status = parser.feed(text.substr(at, chunk_size));
    if (status) status = parser.finish();
    // The assembly is finished only if the stream itself was read to its end. The prefixes
    // "stream: " and "error: " keep a refusal by the parser apart from a failure in the assembly,
    // so the two never compare equal by accident.
    out.reply = status ? describe(assembly->finish()) : "stream: " + status.error();
    out.events = counting.events;
    out.scanned = counting.scanned;
    return out;
}

// Leaves out the scanned count, the one field in which the two readings are meant to differ;
// callers check it themselves.
void expect_same(const Outcome& got, const Outcome& want, const std::string& context) {
    EXPECT_EQ(got.reply, want.reply) << context;
    EXPECT_EQ(got.pieces, want.pieces) << context;
    EXPECT_EQ(got.events, want.events) << context;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // The step over the inserted text is needed because it may contain the searched text: with
    // "\n" replaced by "\r\n", starting again at the same place would find the same line feed for
    // ever. The searched text must not be empty, for the same reason.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// One recording with the route that reads it and the exact reply expected from it.
struct Recorded {
    Route route;
    const char* file;
    const char* reply;
    std::size_t least_scanned;  // the text and argument deltas, at least
};

TEST(QuarnStreamReading, RecordedStreamsReadAlikeScannedAndWhole) {
    const Recorded recorded[] = {
        {Route::chat_completions, "chat_completions_recorded.sse",
         R"({"model":"gpt-4.1-mini-2025-04-14","response_id":"chatcmpl-BxQ7aZ","text":"Café naïve 😀 — 日本 😀 \"quoted\" \\ back/slash\n\ttab\r\b\f\u0001",)"
         R"("tool_calls":[{"arguments":{"path":"café/\"x\".txt"},"id":"call_Ab1","name":"fs_read"},{"arguments":{"url":"https://example.test/日"},"id":"call_Cd2","name":"web_fetch"}],)"
         R"("usage":{"completion_tokens":7,"prompt_tokens":12,"prompt_tokens_details":{"audio_tokens":0,"cached_tokens":0},"total_tokens":19}})",
         // The chunk with the finish reason is read whole.
         9},
        {Route::anthropic, "anthropic_recorded.sse",
         R"({"model":"claude-x-1-20260101","response_id":"msg_01XyZ","text":"Café \"résumé\" \\ 😀 日本\nDone.",)"
         R"("tool_calls":[{"arguments":{"path":"café.txt"},"id":"toolu_01Ab","name":"fs_read"}],)"
         R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":25,"output_tokens":42}})",
         14},
        {Route::codex, "codex_recorded.sse",
         R"({"model":"gpt-5.6-sol-2026","response_id":"resp_1","text":"Checking café \"q\" \\ 😀 日本.",)"
         R"("tool_calls":[{"arguments":{"path":"a.txt"},"id":"call_1","name":"fs_read"}],)"
         R"("usage":{"input_tokens":9,"input_tokens_details":{"cached_tokens":0},"output_tokens":4,"total_tokens":13}})",
         7},
    };
    for (const auto& stream : recorded) {
        const std::string text = provider_stream_fixture(stream.file);
        // The plainest reading, whole parse and a single chunk, is what all the others are
        // measured against.
        const Outcome reference = read_stream(stream.route, text, StreamEventReading::whole, text.size());
        // The reference is itself compared with a written-out reply, so a mistake shared by both
        // readings cannot pass as agreement.
        EXPECT_EQ(reference.reply, stream.reply) << stream.file;
        // The whole reading must bypass the scanner entirely, or the comparison would set the
        // scanner against itself.
        EXPECT_EQ(reference.scanned, 0u);

        // CRLF endings, comments and other fields between the lines, and each event's
        // data split over several lines between its members: framing the reader
        // undoes, so the reply must not change.
        const std::string framings[] = {
            text,
            replaced(text, "\n", "\r\n"),
            replaced(text, "\ndata: ", "\n: keep-alive\nid: 7\nretry: 10\ndata: "),
            replaced(replaced(text, ",\"", ",\ndata: \""), ":{", ":\ndata:   {"),
        };
        // The last framing turns {"a":1,"b":{"c":2}} into three data lines: {"a":1, then "b": and
        // then {"c":2}}. Joined again they hold line feeds only between JSON tokens, where
        // whitespace means nothing.
        for (std::size_t framing = 0; framing < std::size(framings); ++framing) {
            const std::string& framed = framings[framing];
            // Size 1 cuts at every byte. The small odd sizes move the cuts around against the
            // lines, and the large ones deliver many events at once.
            for (std::size_t chunk : {framed.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                      std::size_t{64}, std::size_t{8192}}) {
                const std::string context = std::string(stream.file) + " framing " + std::to_string(framing) +
                                            " chunk " + std::to_string(chunk);
                // The whole reading is repeated for each framing and chunk size too, so a failure
                // shows whether the framing or the scanner is to blame.
                expect_same(read_stream(stream.route, framed, StreamEventReading::whole, chunk), reference, context);
                const Outcome scanned = read_stream(stream.route, framed, StreamEventReading::scanned, chunk);
                expect_same(scanned, reference, context);
                // Equal replies would also come from a scanner that passed every event on to the
                // whole parse. This lower bound makes sure it really took the deltas.
                EXPECT_GE(scanned.scanned, stream.least_scanned) << context;
            }
        }
    }
    // The text reader of whole bodies reads the recorded Responses stream alike.
    const std::string codex = provider_stream_fixture("codex_recorded.sse");
    // Here the entire body is passed as one text, while the other side is scanned in chunks of
    // five bytes.
    EXPECT_EQ(describe(parse_codex_responses_events("m", codex)),
              read_stream(Route::codex, codex, StreamEventReading::scanned, 5).reply);
}

// An event payload and whether the scanner is expected to take it. The expectation is the same on
// each route, even where the event means nothing to that route.
struct Tricky {
    const char* payload;
    // False does not mean the event is invalid: a valid event with a usage object, for instance,
    // is also left to the whole parse.
    bool is_scanned;
};

// Events at the edge of what the scanner takes: the ones it takes must read
// exactly as parsed; the others go to the whole parse, which judges them.
const Tricky kTricky[] = {
    // Escapes, surrogate pairs, raw multi-byte text, NUL.
    {R"({"choices":[{"delta":{"content":"Caf\u00E9 \uD83D\uDE00 \"q\" \\ \/ \b\f\n\r\t \u0000 end"}}]})", true},
    {"{\"choices\":[{\"delta\":{\"content\":\"na\xC3\xAFve \xE2\x80\x94 \xE6\x97\xA5 \xF0\x9F\x98\x80\"}}]}", true},
    {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d\ude00\u65e5"}})", true},
    {R"({"type":"response.output_text.d\u0065lta","delta":"escaped type"})", true},
    {R"({"choices":[{"delta":{"\u0063ontent":"escaped key"}}]})", true},
    // Strings the whole parse refuses too.
    {R"({"choices":[{"delta":{"content":"lone \ud83d high"}}]})", false},
    {R"({"choices":[{"delta":{"content":"lone \ude00 low"}}]})", false},
    {R"({"choices":[{"delta":{"content":"pair \ud83d\u0041 broken"}}]})", false},
    {R"({"choices":[{"delta":{"content":"bad \x escape"}}]})", false},
    {"{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}", false},
    {R"({"choices":[{"delta":{"content":"short \u12"}}]})", false},
    // Repeated members: the tree keeps the last, so a repeat of a member that is read is left to it.
    {R"({"choices":[{"delta":{"content":"first","content":"second"}}]})", false},
    {R"({"choices":[{"delta":{"content":"first","content":5}}]})", false},
    {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"},"delta":"second"})", false},
    {R"({"type":"content_block_delta","type":"content_block_start","content_block":{"type":"text","text":"t"}})", false},
    {R"({"object":"a","object":"b","choices":[{"delta":{"content":"unread repeat"}}]})", true},
    // Members read as whole values.
    {R"({"choices":[{"delta":{"content":"u"}}],"usage":{"total_tokens":3}})", false},
    {R"({"choices":[{"delta":{"content":"u"}}],"usage":null})", true},
    {R"({"error":null,"choices":[{"delta":{"content":"e"}}]})", false},
    {R"({"type":"error","error":{"message":"Overloaded"}})", false},
    {R"({"type":"response.failed","response":{"error":{"message":"quota"}}})", false},
    {R"({"type":"message_start","message":{"id":"msg_9","model":"x"}})", false},
    {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"k":1}}})", false},
    {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n"}})", true},
    // Numbers and indexes.
    {R"({"type":"content_block_delta","index":1.0,"delta":{"type":"text_delta","text":"float index"}})", true},
    {R"({"type":"content_block_delta","index":-0,"delta":{"type":"text_delta","text":"minus zero"}})", true},
    {R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"negative"}})", true},
    {R"({"type":"content_block_delta","index":18446744073709551616,"delta":{"type":"text_delta","text":"huge"}})", true},
    {R"({"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"string index"}})", true},
    {R"({"type":"content_block_delta","index":1e999,"delta":{"type":"text_delta","text":"overflow"}})", false},
    {R"({"created":-1.5e3,"choices":[{"delta":{"content":"float elsewhere"}}]})", true},
    {R"({"created":01,"choices":[{"delta":{"content":"leading zero"}}]})", false},
    // Shapes other than the usual.
    {R"({"x":[[[{"a":[1,2,{"b":null,"c":true,"d":false}]}]]],"choices":[{"delta":{"content":"nested"}}]})", true},
    {R"({"choices":{"delta":{"content":"object choices"}}})", true},
    {R"({"choices":[5,{"delta":{"content":"second choice"}}]})", true},
    {R"({"choices":[{"delta":"text delta"}]})", true},
    {R"({"choices":[{"delta":{"content":5}}]})", true},
    {R"({"type":5,"choices":[{"delta":{"content":"number type"}}]})", true},
    {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})", true},
    {R"({"type":"content_block_delta","delta":"plain"})", true},
    {R"({"type":"content_block_start","content_block":"plain"})", true},
    {R"({"type":"content_block_start","index":4})", true},
    {R"({"type":"response.output_text.done","text":"done text"})", true},
    {R"({"type":"response.function_call_arguments.delta","delta":"{\"a\":"})", true},
    {R"({"choices":[{"delta":{"tool_calls":[5,{"id":"c","function":{"name":"n","arguments":"{}"}}]}}]})", true},
    {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":"plain"},{"index":0,"id":"c","function":{"name":7}}]}}]})", true},
    {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","id":"d","function":{"name":"n"}}]}}]})", false},
    {R"({"choices":[{"delta":{"tool_calls":"none"}}]})", true},
    {"{\"choices\":[{\"delta\":\n{\"content\":\"line feed between members\"}}]}", true},
    // Not an object, or not JSON at all.
    {R"([{"choices":[{"delta":{"content":"array"}}]}])", false},
    {R"("just text")", false},
    {"\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"byte order mark\"}}]}", false},
    {R"({"choices":[{"delta":{"content":"trailing"}}]} x)", false},
    {R"({"choices":[{"delta":{"content":"unclosed"}}])", false},
    {R"({"choices":[{"delta":{"content":"comma",}}]})", false},
    {"not json", false},
};

// Arrays inside each other, so nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(QuarnStreamReading, TrickyEventsReadAlikeScannedAndWhole) {
    // Each route's stream opens a text block (Anthropic) and closes with text of
    // its own, so what the tricky event adds shows in the reply.
    auto stream_for = [](Route route, std::string_view payload) {
        std::string text;
        // The block start gives the deltas that follow an open text block to add to.
        if (route == Route::anthropic)
            text += "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
        // A line feed inside the payload would end the data line, so the rest goes on a new data
        // line; the parser joins the two with a line feed and restores the payload.
        text += "data: " + replaced(std::string(payload), "\n", "\ndata: ") + "\n\n";
        switch (route) {
            case Route::chat_completions: text += R"(data: {"choices":[{"delta":{"content":"!"}}]})"; break;
            case Route::anthropic: text += R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"!"}})"; break;
            case Route::codex: text += R"(data: {"type":"response.output_text.delta","delta":"!"})"; break;
        }
        // Supplies the blank line that the closing events above leave out.
        return text + "\n\n";
    };
    std::vector<Tricky> cases(std::begin(kTricky), std::end(kTricky));
    for (const auto& tricky : cases) {
        // Every payload goes through every route, so a chat completions chunk on the Anthropic
        // route must also be ignored, or refused, alike by both readings.
        for (Route route : kRoutes) {
            const std::string text = stream_for(route, tricky.payload);
            const Outcome whole = read_stream(route, text, StreamEventReading::whole, text.size());
            // Chunks of three bytes make the scanned reading cope with cut escapes and multi-byte
            // characters as well, while the whole reading gets the text at once.
            const Outcome scanned = read_stream(route, text, StreamEventReading::scanned, 3);
            expect_same(scanned, whole, tricky.payload);
            // The closing text is always scanned, and so is the Anthropic block start. That makes
            // 2 events on the Anthropic route and 1 elsewhere, so a scanned tricky event gives 3
            // or 2 in all.
            const std::size_t frame_events = route == Route::anthropic ? 2 : 1;
            // An exact count, since an event wrongly taken and one wrongly passed on are both
            // errors. The counter sits before the assembly, so the closing event is counted even
            // if the tricky one made the assembly fail.
            EXPECT_EQ(scanned.scanned, frame_events + (tricky.is_scanned ? 1 : 0)) << tricky.payload;
        }
    }
    // An event nested deeper than the reader takes ends the stream, read either way.
    const std::string deep = R"({"x":)" + nested(200) + R"(,"choices":[{"delta":{"content":"deep"}}]})";
    // The value is 200 arrays inside an object, beyond the limit of 128, although no route reads
    // the member "x".
    for (Route route : kRoutes) {
        const std::string text = stream_for(route, deep);
        const Outcome whole = read_stream(route, text, StreamEventReading::whole, text.size());
        const Outcome scanned = read_stream(route, text, StreamEventReading::scanned, 3);
        expect_same(scanned, whole, deep);
        // The "stream: " prefix shows that the parser itself stopped. Text that is merely not JSON
        // is passed on instead, and the assembly reports it.
        EXPECT_EQ(whole.reply, "stream: Provider reply refused by the JSON reader: nesting deeper than 128 levels");
    }
}

}  // namespace
}  // namespace orvel::quarn
