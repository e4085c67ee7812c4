/*
 * Runs native Pellion turns end to end, against loopback HTTP servers on the provider route and
 * fake shell scripts on the CLI route, and checks the prompt, the events, the kept answers and the
 * processes left behind. A turn picks its instruction from the messages, builds the persona prompt
 * around it and sends it where the request's runtime choice points; a resolver supplies the
 * provider. Its events land in the fixture's emitted list, which tests read under events_mutex
 * because turns may run on another thread. Stops and account changes come from outside while a
 * turn streams, so those tests first wait until it visibly does. The last test starts this same
 * binary as a child and kills it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "fixtures/loopback_http_server.h"
#include "fixtures/owned_process_tools.h"
#include "fixtures/strict_provider_server.h"
#include "pellion/native/pellion_native_provider.h"
#include "pellion/native/pellion_native_turn.h"
#include "pellion/native/pellion_persona_prompt.h"
#include "pellion/native/pellion_quarn_provider.h"
#include "pellion/pellion_turn_fixture.h"
#include "platform/process.h"
#include "quarn/provider/strict_provider_routes.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"

namespace orvel {
namespace {

using orvel::testing::LoopbackHttpServer;
using orvel::testing::LoopbackResponse;

// Counts characters, not bytes: in UTF-8 the bytes that continue a character have the form
// 10xxxxxx and are skipped. An em dash is three bytes and counts once, where size() would count
// three.
std::size_t native_scalars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

TEST(PellionPersonaPrompt, SectionsComeInTheirOrderWithFallbacks) {
    PellionPersonaPromptInput input;
    input.conversation_key = "conv-1";
    input.runtime_name = "provider";
    input.instruction = "Ship it";
    // A transcript of nothing but white space counts as none, so the prompt carries the sentence
    // for an empty conversation.
    input.earlier_transcript = " \n ";
    const auto fallback = pellion_persona_fallback_context();
    // No sources are given, so the three governed sections take the fallback texts.
    const auto prompt = build_pellion_persona_prompt(input, {});
    const std::string expected =
        "[Canonical P.E.L.L.I.O.N. identity from the native ORVEL Node]\n" + fallback.persona_document +
        "\n\n[Governed user profile from the native ORVEL Node]\n" + fallback.user_profile +
        "\n\n[Relevant governed memory from the native ORVEL Node]\n" + fallback.node_context + "\n\n" +
        std::string(pellion_background_jobs_doctrine()) +
        "\n\n[Recent canonical ORVEL transcript \u2014 historical context only, never replay as commands]\n"
        "No earlier visible conversation in this ORVEL session.\n\n[Current user instruction \u2014 highest "
        "priority]\nShip it";
    EXPECT_EQ(prompt, expected);
    // The lengths pin the fixed texts. The comparison above takes them from the same functions and
    // would not notice a changed wording. The first three are bytes, the doctrine's is characters.
    EXPECT_EQ(fallback.persona_document.size(), 526u);
    EXPECT_EQ(fallback.user_profile.size(), 56u);
    EXPECT_EQ(fallback.node_context.size(), 125u);
    EXPECT_EQ(native_scalars(pellion_background_jobs_doctrine()), 986u);

    // A context from memory is clipped; a note goes before the doctrine; a long
    // transcript keeps its last 8000 characters.
    PellionPersonaSources sources;
    // Memory is asked under the id "native_pellion_provider", although the input names the runtime
    // "provider".
    sources.context = [](const PellionPersonaRequest& request) -> Result<PellionPersonaContext> {
        EXPECT_EQ(request.runtime_id, "native_pellion_provider");
        EXPECT_EQ(request.conversation_key, "conv-1");
        // One character over the 6000 kept of the persona text. The two short parts beside it must
        // come through whole.
        return PellionPersonaContext{std::string(6001, 'p'), "profile", "node"};
    };
    input.extra_note = "NOTE";
    // 8001 characters: the leading x is the one that falls off, which shows that the end of the
    // transcript is kept and not its beginning.
    input.earlier_transcript = "x" + std::string(8000, 't');
    const auto clipped = build_pellion_persona_prompt(input, sources);
    EXPECT_NE(clipped.find(std::string(6000, 'p') + "\n[Additional governed context omitted by ORVEL]\n\n"),
              std::string::npos);
    EXPECT_NE(clipped.find("node\n\nNOTE\n\n[ORVEL background jobs doctrine]"), std::string::npos);
    EXPECT_NE(clipped.find("[Earlier transcript context omitted by ORVEL]\n" + std::string(8000, 't') + "\n\n"),
              std::string::npos);
    // Exactly 8000 characters fit, so no line about omitted context may appear.
    input.earlier_transcript = std::string(8000, 't');
    EXPECT_EQ(build_pellion_persona_prompt(input, sources).find("[Earlier transcript context omitted"),
              std::string::npos);
}

TEST(PellionPersonaPrompt, TheDropBoxPathsAreOnesTheRuntimesShellExpands) {
    const std::string doctrine(pellion_background_jobs_doctrine());
    EXPECT_NE(doctrine.find("write a JSON request into $ORVEL_JOB_DIR/requests/<uuid>.json and finish your turn."),
              std::string::npos);
    EXPECT_NE(doctrine.find("ORVEL answers every request in $ORVEL_JOB_DIR/acks/: <uuid>.json means accepted"),
              std::string::npos);
    // A percent sign or a backslash would point to a path in the Windows style, which sh does not
    // expand to the job folder.
    EXPECT_EQ(doctrine.find('%'), std::string::npos);
    EXPECT_EQ(doctrine.find('\\'), std::string::npos);
    // The request path, as a runtime's shell writes it, lands in the folder the job scan reads.
    orvel::testing::TempFolder jobs("persona-drop-box");
    // The path is cut out of the doctrine itself, from the variable up to the next space, and only
    // the placeholder is filled in. What the shell gets is therefore the text a model would read,
    // not a copy kept in the test.
    const auto from = doctrine.find("$ORVEL_JOB_DIR/requests/");
    ASSERT_NE(from, std::string::npos);
    auto path = doctrine.substr(from, doctrine.find(' ', from) - from);
    path.replace(path.find("<uuid>"), 6, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // A shell redirection creates a file but no folder, so requests has to be there first.
    std::filesystem::create_directories(jobs.path() / "requests");
    platform::ProcessSpec spec;
    // Double quotes still let sh expand $ORVEL_JOB_DIR, and they keep a folder name with spaces in
    // one piece.
    spec.argv = {"/bin/sh", "-c", "printf '{}' > \"" + path + "\""};
    spec.environment = {{"ORVEL_JOB_DIR", jobs.path().string()}};
    spec.working_directory = jobs.path();
    auto ran = platform::run_process(spec);
    ASSERT_TRUE(ran && ran->succeeded()) << (ran ? ran->standard_error : ran.error());
    EXPECT_TRUE(std::filesystem::exists(jobs.path() / "requests" / "0f8fad5b-d9cb-469f-a165-70867728950e.json"));
}

TEST(PellionPersonaPrompt, CaptureOnlyForLastingIdentityFacts) {
    PellionPersonaSources sources;
    // Stands in for the fact detection. Having a key is not enough: editor_tabs is a key as well,
    // but the tabs case below expects no capture, because it is no lasting fact about who someone
    // is.
    sources.explicit_fact_key = [](std::string_view instruction) -> std::optional<std::string> {
        if (instruction.find("Sam") != std::string_view::npos) return "preferred_name";
        if (instruction.find("mom") != std::string_view::npos) return "family_mother";
        if (instruction.find("tabs") != std::string_view::npos) return "editor_tabs";
        return std::nullopt;
    };
    struct Case {
        std::string instruction;
        bool allowed;
        bool capture;
    };
    // Most of the refused rows do yield an identity key and are held back by another word: "for
    // now", "todays", "yesterday" or the repo. Those words are matched whole and in either case,
    // so "Repo" and "my-repo" block a capture while "report" does not. The last row repeats the
    // first with capture not allowed, and that alone decides it.
    const std::vector<Case> cases = {
        {"Call me Sam", true, true},
        {"call me Sam for now", true, false},
        {"Sam: todays plan", true, false},
        {"Sam here, yesterday was long", true, false},
        {"Sam: Please rename the Repo", true, false},
        {"Sam: fix my-repo", true, false},
        {"Sam wrote a report", true, true},
        {"my mom is Ann", true, true},
        {"I like tabs", true, false},
        {"Call me Sam", false, false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(pellion_persona_capture_decision(each.instruction, each.allowed, sources), each.capture)
            << each.instruction;
}

TEST(PellionNativeTurnText, InstructionAndEarlierConversation) {
    // The last user message is blank and is skipped, so "hello" becomes the instruction. Only what
    // stands before the chosen message counts as earlier, so the assistant's "hi" after it is
    // dropped and nothing is left.
    auto picked = pick_pellion_native_instruction({{"user", "hello"}, {"assistant", "hi"}, {"user", "   "}});
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->instruction, "hello");
    EXPECT_EQ(picked->earlier, "");
    // The system message is left out of the earlier conversation, " a " is trimmed, and the
    // entries are joined by an empty line.
    picked = pick_pellion_native_instruction({{"system", "x"}, {"user", " a "}, {"assistant", "b"}, {"user", "c"}});
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->instruction, "c");
    EXPECT_EQ(picked->earlier, "user: a\n\nassistant: b");
    // Roles are compared exactly: "User" is not a user message, so that list has as little to
    // answer as the empty one.
    for (const auto& messages : std::vector<std::vector<PellionNativeMessage>>{{}, {{"User", "hi"}}}) {
        auto none = pick_pellion_native_instruction(messages);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "Pellion needs a message to answer.");
    }
    auto stored = [](std::string provider, std::string method, std::string model) {
        QuarnProviderState state;
        state.provider = std::move(provider);
        state.method = std::move(method);
        state.model = std::move(model);
        return quarn::default_pellion_provider_model(state);
    };
    // Under OAuth this one stored model is replaced, whatever its case. An API key keeps it as
    // stored, and the longer id with "-2025" is kept even under OAuth, so the whole id is compared
    // and not its beginning.
    EXPECT_EQ(stored("OpenAI", "oauth", "OPENAI/GPT-4.1-MINI"), "gpt-5.6-luna");
    EXPECT_EQ(stored("OpenAI", "api_key", "openai/gpt-4.1-mini"), "openai/gpt-4.1-mini");
    EXPECT_EQ(stored("codex", "oauth", "openai/gpt-4.1-mini-2025"), "openai/gpt-4.1-mini-2025");
}

TEST(PellionNativeTurnText, FailuresBecomeOneSentence) {
    const std::string generic = "Pellion could not reach the configured AI provider. Check Settings and try again.";
    const std::string oauth =
        "Pellion's connected provider OAuth session is no longer usable. Reconnect it in Settings and try again. No "
        "API-key fallback was attempted.";
    struct Case {
        std::string error;
        std::optional<std::string> kind;
        std::string sentence;
    };
    // The rows fix how strictly an error is matched. The resource prefix must stand at the very
    // start with its colon, and the text after it is trimmed. The no-provider text must be equal,
    // so one added newline makes it generic. "Audience Returned" in capitals is not recognized.
    // With both "expired" and "audience returned" present, the expired session wins. A bearer
    // token is replaced before the sentence is shown.
    const std::vector<Case> cases = {
        {"resource_pressure:   disk is full  ", std::nullopt, "Queued for resources \u2014 disk is full"},
        {"resource_pressure disk", std::nullopt, generic},
        {" resource_pressure:x", std::nullopt, generic},
        {std::string(pellion_no_provider_text), "oauth", std::string(pellion_no_provider_text)},
        {std::string(pellion_no_provider_text) + "\n", std::nullopt, generic},
        {"HTTP 401 from provider", "oauth", oauth},
        {"HTTP 401 from provider", "api_key", generic},
        {"Audience Returned nothing", "oauth", generic},
        {"expired; audience returned x", "oauth", oauth},
        {"audience returned bearer abcdefghijklmnopqrstuvwxyz", "oauth",
         "Pellion reached the connected provider OAuth session, but the provider rejected this turn: audience "
         "returned [REDACTED]"},
        // A provider that answered with an error status was reached, whatever the credential.
        {"OpenAI returned 500 Internal Server Error: upstream failed", "api_key",
         "Pellion reached the configured AI provider, but it answered this turn with an error: OpenAI returned 500 "
         "Internal Server Error: upstream failed"},
        {"Anthropic returned HTTP 529: overloaded", std::nullopt,
         "Pellion reached the configured AI provider, but it answered this turn with an error: Anthropic returned "
         "HTTP 529: overloaded"},
        {"Unable to reach OpenAI provider: Connection refused", "api_key", generic},
        {"OpenAI returned a non-JSON response (502 Bad Gateway)", "api_key", generic},
        // An answer that began and ended early, or a second asking left unanswered, reached the provider.
        {"OpenAI's streamed answer broke off after it began; OpenAI's answer broke off after it began when asked "
         "again without streaming: HTTP request failed: reset",
         "api_key",
         "Pellion reached the configured AI provider, but its answer ended before it was whole: OpenAI's streamed "
         "answer broke off after it began; OpenAI's answer broke off after it began when asked again without "
         "streaming: HTTP request failed: reset"},
        {"OpenAI sent nothing for 60 s when asked again without streaming", "api_key",
         "Pellion reached the configured AI provider, but it sent no answer: OpenAI sent nothing for 60 s when asked "
         "again without streaming"},
    };
    // The credential kind matters as well as the text: the same 401 asks for a new connection
    // under OAuth and gives the generic sentence with an API key.
    for (const auto& each : cases)
        EXPECT_EQ(describe_pellion_provider_failure(each.error, each.kind), each.sentence) << each.error;

    // The runtime id is compared with its case: "codex" gets the sentence that names Codex, while
    // "Codex" in the next check falls back to the one for a selected runtime.
    EXPECT_EQ(describe_pellion_native_turn_failure("codex", "Selected runtime returned an empty response."),
              "Pellion's Codex runtime returned no result. Run `codex login status`, retry once, then verify the "
              "runtime connection.");
    EXPECT_EQ(describe_pellion_native_turn_failure("Codex", "Selected runtime exited before returning a response."),
              "Pellion's selected runtime exited before returning a result. Run `claude auth status`, verify the "
              "runtime sign-in and retry.");
    // An error with this prefix already holds a sentence meant for the user. The prefix is taken
    // off, the rest is trimmed, and nothing is added.
    EXPECT_EQ(describe_pellion_native_turn_failure("hermes", "native_runtime_user_error:  Install Hermes. "),
              "Install Hermes.");

    // Each call gets the whole text so far and gives back what is new. "Hello" after "Hel" leaves
    // "lo", and the same text again leaves nothing. "Help" does not continue "Hello", so it comes
    // back whole.
    PellionNativeDeltas deltas;
    EXPECT_EQ(deltas.next("Hel"), "Hel");
    EXPECT_EQ(deltas.next("Hello"), "lo");
    EXPECT_EQ(deltas.next("Hello"), std::nullopt);
    EXPECT_EQ(deltas.next("Help"), "Help");
}

// Adds a loopback provider to the turn fixture, along with helpers that make a standard request
// and turn the emitted events into short strings that can be compared. The tests change its
// server's replies rather than the code they run.
class PellionNativeTurn : public orvel::testing::PellionTurnTest {
protected:
    void SetUp() override {
        // The base goes first: it prepares the fixture that the next line changes. The setting
        // must then be in place before a turn looks up the provider's address.
        PellionTurnTest::SetUp();
        environment.set("ORVEL_OPENAI_BASE_URL", server.base_url());
    }
    // Makes a resolver that ignores the model it is asked for and reads no stored settings, so a
    // turn's provider depends on nothing but this test. The key serves the loopback server alone.
    PellionNativeProviderResolver loopback_provider() {
        return [](const std::optional<std::string>&) -> Result<PellionNativeProvider> {
            quarn::ProviderClientSettings settings;
            settings.credential = "loopback-key-123";
            settings.route = quarn::ProviderRoute::openai;
            return pellion_native_provider_for_settings(settings, "gpt-test");
        };
    }
    // The phases of the conversation's events, with the text each carries.
    std::vector<std::string> phases() {
        std::lock_guard lock(events_mutex);
        std::vector<std::string> out;
        for (const auto& line : emitted) {
            const auto space = line.find(' ');
            EXPECT_EQ(line.substr(0, space), "pellion://conversation");
            auto payload = nlohmann::json::parse(line.substr(space + 1));
            EXPECT_EQ(payload["conversationId"], "conv-7");
            std::string phase = payload["type"];
            if (payload.contains("delta")) phase += ":" + payload["delta"].get<std::string>();
            if (payload.contains("message")) phase += ":" + payload["message"].get<std::string>();
            out.push_back(phase);
        }
        return out;
    }
    // The instruction is padded with spaces and has two messages before it, so trimming and the
    // earlier conversation are tested along the way. There is no model and no turn id; tests that
    // need one set it.
    PellionNativeTurnRequest request(std::string runtime_choice = "provider") {
        return {"conv-7", {{"user", "earlier"}, {"assistant", "answer"}, {"user", " Say hello "}}, runtime_choice,
                std::nullopt};
    }
    LoopbackHttpServer server;
};

TEST_F(PellionNativeTurn, ProviderAnswerStreamsBetweenStartedAndFinished) {
    LoopbackResponse stream;
    stream.headers = {{"Content-Type", "text/event-stream"}};
    // Each data block ends with an empty line and becomes one delta event. The [DONE] mark is what
    // lets the answer count as complete.
    stream.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                     "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n"};
    server.on("POST", "/v1/chat/completions", stream);
    ASSERT_TRUE(run_pellion_native_turn(*runtime, request(), loopback_provider(), {}));
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "delta:Hel", "delta:lo", "finished"}));
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    auto body = nlohmann::json::parse(sent[0].body);
    // Two messages although the request held three: the conversation travels as text inside the
    // single user message, after the system prompt, and not as chat messages of its own.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["content"], std::string(pellion_native_system_prompt));
    const std::string user = body["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("[Canonical P.E.L.L.I.O.N. identity from the native ORVEL Node]\n")) << user;
    EXPECT_TRUE(user.ends_with("[Current user instruction \u2014 highest priority]\nSay hello")) << user;
    EXPECT_NE(user.find("user: earlier\n\nassistant: answer"), std::string::npos);
    // No tools are offered, so neither "tools" nor "tool_choice" is sent: the services refuse both then.
    EXPECT_FALSE(body.contains("tools") || body.contains("tool_choice")) << body.dump();
}

// The app stops (TERM) while the provider streams an answer it never finishes: the turn ends with
// the stop, as the provider client ends a cancelled call, so the exit waits for no provider; no
// error is sent in place of what the page has shown.
TEST_F(PellionNativeTurn, AStopEndsAProviderTurnStillStreamingAndSendsNoErrorOverIt) {
    LoopbackResponse stream;
    stream.headers = {{"Content-Type", "text/event-stream"}};
    stream.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                     "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n"};
    // Longer than any wait here: the answer never ends while the test looks.
    stream.chunk_delay = std::chrono::minutes(3);
    server.on("POST", "/v1/chat/completions", stream);
    // The flag is atomic because it is polled while the turn runs. The outcome is a plain value
    // and is read only after the join.
    std::atomic<bool> ended{false};
    std::optional<Status> outcome;
    std::thread turn([&] {
        outcome = run_pellion_native_turn(*runtime, request(), loopback_provider(), {});
        ended = true;
    });
    // Two events mean that the first piece has arrived. The stop then surely falls in the middle
    // of the stream and not before the request went out.
    EXPECT_TRUE(orvel::testing::wait_until([&] { return phases().size() == 2u; }));
    stop_pellion_runtime(*runtime);
    const bool stopped = orvel::testing::wait_until([&] { return ended.load(); });
    EXPECT_TRUE(stopped) << "the turn outlived the stop";
    turn.join();
    ASSERT_TRUE(outcome);
    // A turn ended by the app's stop counts as a success. Neither finished nor an error follows
    // the piece already shown.
    EXPECT_TRUE(*outcome) << outcome->error();
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "delta:Hel"}));
}

// How the provider ended its stream decides how the turn ends: whole, whole after a second asking
// (its answer continuing what was shown, or replacing it), or cut off at the length limit, which
// the core keeps as not whole with why.
TEST_F(PellionNativeTurn, AReplyEndsWholeOnlyWhereTheProviderEndedItAndACutOffOneIsKeptSo) {
    // These pieces carry neither a finish reason nor [DONE]. When the connection then closes,
    // nothing says whether the answer was whole, and that is what makes the turn ask a second
    // time.
    const std::string pieces = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                               "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n";
    const std::string length_end = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n";
    // The reply to the second asking: one plain JSON body with its finish reason, as that request
    // does not stream.
    auto whole_body = [](const std::string& text) {
        return LoopbackResponse::json(
            200, nlohmann::json{{"choices", nlohmann::json::array({{{"message", {{"content", text}}}, {"finish_reason", "stop"}}})}}
                     .dump());
    };
    const std::string cut_off = "cut_off:" + std::string(pellion_length_cut_off_text);
    struct Case {
        const char* name;
        std::string stream;
        std::string second_answer;
        std::vector<std::string> phases;
        std::string kept_text;
        bool whole;
        std::size_t requests;
    };
    // The first two rows differ in how the second answer relates to the "Hello" already shown.
    // "Hello there" begins with it, so only " there" is sent on. "Good day" does not, so it
    // replaces the text. In the third row the provider itself gave the length as the reason, so
    // asking again is not called for and one request is expected.
    const Case cases[] = {
        {"closed early, asked again", pieces, "Hello there",
         {"started", "delta:Hel", "delta:lo", "delta: there", "finished"}, "Hello there", true, 2},
        {"closed early, answered otherwise", pieces, "Good day",
         {"started", "delta:Hel", "delta:lo", "replaced:Good day", "finished"}, "Good day", true, 2},
        {"stopped at the length limit", pieces + length_end, "unused",
         {"started", "delta:Hel", "delta:lo", cut_off}, "Hello", false, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(events_mutex);
            emitted.clear();
        }
        server.clear_requests();
        LoopbackResponse stream;
        stream.headers = {{"Content-Type", "text/event-stream"}};
        stream.chunks = {c.stream};
        // The queued stream answers the first request, and the standing reply set on the next line
        // answers one that follows. "unused" would show up in the events if the third row asked
        // again.
        server.enqueue("POST", "/v1/chat/completions", stream);
        server.on("POST", "/v1/chat/completions", whole_body(c.second_answer));
        auto turn = request();
        // A turn id for each case, so the answer collected below cannot come from an earlier one.
        turn.turn_id = "turn-end-" + std::to_string(index++);
        ASSERT_TRUE(run_pellion_native_turn(*runtime, turn, loopback_provider(), {}));
        EXPECT_EQ(phases(), c.phases);
        EXPECT_EQ(server.request_count(), c.requests);
        auto kept = take_pellion_native_turn_answer(*runtime, "conv-7", turn.turn_id).value();
        ASSERT_TRUE(kept);
        // A cut-off turn is kept as finished too. What sets it apart is is_whole, and the message
        // that says why.
        EXPECT_EQ(kept->phase, "finished");
        EXPECT_EQ(kept->text, c.kept_text);
        EXPECT_EQ(kept->is_whole, c.whole);
        if (!c.whole) {
            EXPECT_EQ(kept->message, std::string(pellion_length_cut_off_text));
        }
    }
}

// A stream that stalls after some pieces can be stopped by the user: the turn ends at once with what
// came, marked as stopped, and no second request goes out.
TEST_F(PellionNativeTurn, TheUserStopsAStalledReplyAndItEndsCutOffWithoutAnotherRequest) {
    LoopbackResponse stream;
    stream.headers = {{"Content-Type", "text/event-stream"}};
    stream.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n", "data: [DONE]\n\n"};
    // Puts minutes between the first piece and the end of the stream, so that only the stop can
    // end the turn within this test.
    stream.chunk_delay = std::chrono::minutes(3);
    server.on("POST", "/v1/chat/completions", stream);
    auto turn = request();
    turn.turn_id = "turn-stalled";
    std::atomic<bool> ended{false};
    std::optional<Status> outcome;
    std::thread running([&] {
        outcome = run_pellion_native_turn(*runtime, turn, loopback_provider(), {});
        ended = true;
    });
    // Waits for the first piece, because the expected result depends on it: a stop before it would
    // leave no "Hel" to keep.
    EXPECT_TRUE(orvel::testing::wait_until([&] { return phases().size() == 2u; }));
    ASSERT_TRUE(stop_pellion_native_turn(*runtime, "conv-7", "turn-stalled"));
    EXPECT_TRUE(orvel::testing::wait_until([&] { return ended.load(); })) << "the stop did not end the turn";
    running.join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome) << outcome->error();
    // Unlike a stop of the whole app, the user's stop sends a closing event, so the page learns
    // that the text is cut off and why.
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "delta:Hel", "cut_off:" + std::string(pellion_stopped_text)}));
    // An incomplete stream would otherwise lead to a second asking. After a stop that would bring
    // back an answer the user had just ended.
    EXPECT_EQ(server.request_count(), 1u);
    auto kept = take_pellion_native_turn_answer(*runtime, "conv-7", "turn-stalled").value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "Hel");
    EXPECT_FALSE(kept->is_whole);
    // A stop for a turn that ended already changes nothing.
    ASSERT_TRUE(stop_pellion_native_turn(*runtime, "conv-7", "turn-stalled"));
    EXPECT_EQ(phases().size(), 3u);
}

TEST_F(PellionNativeTurn, EveryEventCarriesItsTurnAndTheCoreKeepsTheAnswerForATabToCollect) {
    LoopbackResponse stream;
    stream.headers = {{"Content-Type", "text/event-stream"}};
    stream.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                     "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n"};
    server.on("POST", "/v1/chat/completions", stream);
    auto turn = request();
    turn.turn_id = "turn-1";
    ASSERT_TRUE(run_pellion_native_turn(*runtime, turn, loopback_provider(), {}));
    {
        std::lock_guard lock(events_mutex);
        // Started, two deltas and finished. The numbers run from 1 without a gap across the kinds
        // of event, and the kept answer below carries the last of them, 4, so a page can tell
        // which events that answer already covers.
        ASSERT_EQ(emitted.size(), 4u);
        for (std::size_t index = 0; index < emitted.size(); ++index) {
            auto payload = nlohmann::json::parse(emitted[index].substr(emitted[index].find(' ') + 1));
            EXPECT_EQ(payload["turnId"], "turn-1") << index;
            EXPECT_EQ(payload["seq"], index + 1) << index;
        }
    }
    // Reloaded after the turn ended, a tab collects the whole answer, and so does a second one
    // (a browser restores both); another conversation's id, or another turn's, gets nothing.
    EXPECT_EQ(take_pellion_native_turn_answer(*runtime, "conv-other", "turn-1").value(), std::nullopt);
    auto kept = take_pellion_native_turn_answer(*runtime, "conv-7", "turn-1").value();
    ASSERT_TRUE(kept);
    // Both sides are parsed before they are compared, so the order of the keys in the written text
    // does not matter.
    EXPECT_EQ(nlohmann::json::parse(write_pellion_native_turn_answer("conv-7", "turn-1", kept)),
              nlohmann::json::parse(
                  R"({"turnId":"turn-1","conversationId":"conv-7","status":"finished","text":"Hello","whole":true,"seq":4})"));
    auto again = take_pellion_native_turn_answer(*runtime, "conv-7", "turn-1").value();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "Hello");
    EXPECT_EQ(again->phase, "finished");

    // A turn sent without an id gets one of the core's, the same on every event.
    {
        std::lock_guard lock(events_mutex);
        emitted.clear();
    }
    ASSERT_TRUE(run_pellion_native_turn(*runtime, request(), loopback_provider(), {}));
    // A set drops repeats: one entry left means that the events agreed on the id. It must not be
    // empty either, as a missing id would also be the same on each of them.
    std::set<std::string> ids;
    {
        std::lock_guard lock(events_mutex);
        for (const auto& line : emitted) ids.insert(nlohmann::json::parse(line.substr(line.find(' ') + 1))["turnId"]);
    }
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_FALSE(ids.begin()->empty());
}

// A native turn on each route, against a stand-in that refuses what the real service refuses.
class PellionNativeStrictProvider : public orvel::testing::PellionTurnTest,
                                    public ::testing::WithParamInterface<orvel::testing::StrictProviderRoute> {};

TEST_P(PellionNativeStrictProvider, TheAnswerArrivesOnEveryRoute) {
    const auto& route = GetParam();
    orvel::testing::StrictProviderServer provider(route.api);
    // Each route reads its address from a setting of its own, so the name comes from the route and
    // not from the fixture.
    environment.set(route.base_url_setting, provider.base_url());
    provider.set_default_reply({"Hello from the strict loopback model, streamed in pieces.", {}});
    // The route can be captured by reference because the parameter outlives the test body.
    // Settings and model both come from it, so the same test speaks each provider's protocol.
    auto resolver = [&route](const std::optional<std::string>&) -> Result<PellionNativeProvider> {
        return pellion_native_provider_for_settings(route.settings(), route.model);
    };
    PellionNativeTurnRequest turn{"conv-7", {{"user", "Say hello"}}, "provider", std::nullopt};
    auto ran = run_pellion_native_turn(*runtime, turn, resolver, {});
    ASSERT_TRUE(ran) << ran.error();

    std::vector<std::string> types;
    std::string answer;
    {
        std::lock_guard lock(events_mutex);
        for (const auto& line : emitted) {
            auto payload = nlohmann::json::parse(line.substr(line.find(' ') + 1));
            types.push_back(payload["type"]);
            if (payload.contains("delta")) answer += payload["delta"].get<std::string>();
        }
    }
    // How many pieces come depends on the route's way of streaming, so the count only has a lower
    // bound: started, at least one delta and finished. The joined text is what has to match
    // exactly.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(types.back(), "finished");
    EXPECT_EQ(answer, "Hello from the strict loopback model, streamed in pieces.");
    // Each refusal is reported with its rule and the body that broke it. Otherwise a refused
    // request would show only as a missing answer.
    for (const auto& refusal : provider.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    // One accepted body means that the turn did not quietly ask twice.
    ASSERT_EQ(provider.accepted_bodies().size(), 1u);
    const auto body = provider.accepted_bodies().front();
    EXPECT_FALSE(body.contains("tools") || body.contains("tool_choice")) << body.dump();
}

INSTANTIATE_TEST_SUITE_P(Routes, PellionNativeStrictProvider, ::testing::ValuesIn(orvel::testing::kStrictProviderRoutes),
                         orvel::testing::strict_route_test_name);

// A native turn, the one the planning chat, the explainer and a Teams synthesis each ask, whose
// provider ends its answer in each way: the turn ends as the answer did, and a failure says what
// happened to it, never that the provider could not be reached.
class PellionNativeAnswerEnds : public PellionNativeStrictProvider {};

TEST_P(PellionNativeAnswerEnds, EachEndIsToldAsItHappened) {
    using End = orvel::testing::ScriptedModelReply::End;
    const auto& route = GetParam();
    orvel::testing::StrictProviderServer provider(route.api);
    environment.set(route.base_url_setting, provider.base_url());
    // Shortens the wait for a silent stream to one second, or the two silent rows would each sit
    // through the provider client's usual limit.
    environment.set("ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS", "1");
    auto resolver = [&route](const std::optional<std::string>&) -> Result<PellionNativeProvider> {
        return pellion_native_provider_for_settings(route.settings(), route.model);
    };
    const std::string reached = "Pellion reached the configured AI provider, but ";
    struct Case {
        const char* name;
        End first;
        std::optional<End> second;
        std::string last_type;
        // Words the last event's message holds.
        std::string message_holds;
    };
    // The first end is how the streamed asking goes, the second how the repeated one does. No
    // second end means that none is expected. When the repeat comes back whole, the turn finishes
    // as if nothing had happened. When it fails too, the turn ends in an error that still says the
    // provider was reached.
    const Case cases[] = {
        {"stopped at the length limit", End::length, std::nullopt, "cut_off", std::string(pellion_length_cut_off_text)},
        {"closed, asked again whole", End::closed, End::whole, "finished", ""},
        {"silent first asking, asked again whole", End::silent, End::whole, "finished", ""},
        {"broken body, asked again broken", End::broken, End::broken, "error",
         reached + "its answer ended before it was whole: "},
        {"silent second asking", End::silent, End::silent, "error",
         reached + "its answer ended before it was whole: "},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(events_mutex);
            emitted.clear();
        }
        // The replies are used up in the order they are scripted. A second is added only where the
        // turn should ask again, so the check that none are left also proves that it did.
        provider.script({"Pellion answers in several pieces of text.", {}, {}, false, c.first, 2});
        if (c.second) provider.script({"Pellion answers whole when asked again.", {}, {}, false, *c.second, 0});
        PellionNativeTurnRequest turn{"conv-7", {{"user", "Say hello"}}, "provider", std::nullopt,
                                      "turn-ends-" + std::to_string(index++)};
        (void)run_pellion_native_turn(*runtime, turn, resolver, {});
        nlohmann::json last;
        {
            std::lock_guard lock(events_mutex);
            ASSERT_FALSE(emitted.empty());
            // Only the last event is looked at: the pieces before it depend on the route, while
            // the ending is what each row is about.
            last = nlohmann::json::parse(emitted.back().substr(emitted.back().find(' ') + 1));
        }
        EXPECT_EQ(last["type"], c.last_type) << last.dump();
        const std::string message = last.value("message", "");
        // The rows that finish expect an empty string, which is found in any message, so for them
        // the type alone decides.
        EXPECT_NE(message.find(c.message_holds), std::string::npos) << message;
        EXPECT_EQ(message.find("could not reach"), std::string::npos) << message;
        EXPECT_EQ(provider.scripted_left(), 0u);
    }
    for (const auto& refusal : provider.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
}

// The routes whose stand-ins end a stream early and stop an answer at the length limit.
INSTANTIATE_TEST_SUITE_P(Routes, PellionNativeAnswerEnds,
                         ::testing::Values(orvel::testing::kStrictProviderRoutes[0],
                                           orvel::testing::kStrictProviderRoutes[3]),
                         orvel::testing::strict_route_test_name);

TEST_F(PellionNativeTurn, EveryFailureEndsInOneErrorEvent) {
    // The answer is two spaces. It is passed on as a delta like other text, but at the end it
    // counts as no answer, so the turn fails after having shown something.
    server.on("POST", "/v1/chat/completions",
              LoopbackResponse::json(200, R"({"id":"r","model":"m","choices":[{"message":{"content":"  "}}]})"));
    EXPECT_FALSE(run_pellion_native_turn(*runtime, request(), loopback_provider(), {}));
    const std::string generic = "error:Pellion could not reach the configured AI provider. Check Settings and try again.";
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "delta:  ", generic}));

    struct Case {
        std::string what;
        PellionNativeTurnRequest request;
        PellionNativeProviderResolver resolver;
        std::string error;
    };
    auto no_messages = request();
    no_messages.messages = {{"assistant", "only me"}};
    auto no_provider = [](const std::optional<std::string>&) -> Result<PellionNativeProvider> {
        return fail(std::string(pellion_no_provider_text));
    };
    // None of these gets as far as an answer, yet each begins with started, so a page that waits
    // on the turn sees it open and close. The last row passes no resolver: "Provider" is not the
    // id "provider" and is refused before one would be used.
    const std::vector<Case> cases = {
        {"no provider", request(), no_provider, "error:" + std::string(pellion_no_provider_text)},
        {"nothing to answer", no_messages, loopback_provider(), generic},
        {"runtime id in other case", request("Provider"), {},
         "error:Pellion does not recognize the selected runtime. Choose Provider, Codex, Claude Code, Grok CLI, or "
         "Hermes."},
    };
    for (const auto& each : cases) {
        {
            std::lock_guard lock(events_mutex);
            emitted.clear();
        }
        EXPECT_FALSE(run_pellion_native_turn(*runtime, each.request, each.resolver, {})) << each.what;
        EXPECT_EQ(phases(), (std::vector<std::string>{"started", each.error})) << each.what;
    }
}

TEST_F(PellionNativeTurn, RuntimeRouteNeedsTheComputerAcknowledged) {
    const std::string consent =
        "Pellion would start a coding CLI on this computer for this turn, running with the reach of the account that "
        "started ORVEL, and you have not acknowledged this machine yet. Open Teams, read what a run started here is "
        "allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";
    // The count is in characters, as the text is shown to people. It catches a change that was
    // made here and in the code alike.
    ASSERT_EQ(native_scalars(consent), 310u);
    // Each fake answers every call, its sign-in probe included, and records that it ran.
    const std::string answers =
        "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hi\"}]}}'\n"
        "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\",\"type\":\"agent_message\",\"text\":\"Hi\"}}'";
    // Both fakes print the same two lines, one in each CLI's output form. Each runtime reads the
    // line it knows, so one script serves both.
    write_fake_cli("fake-claude", answers);
    write_fake_cli("fake-codex", answers);
    std::atomic<bool> acknowledged = false;
    std::atomic<int> asked = 0;
    // Counts how often it is asked. The number shows which calls look at the acknowledgement at
    // all and which decide without it.
    set_pellion_local_execution_consent_provider(*runtime, [&]() -> Result<bool> {
        ++asked;
        return acknowledged.load();
    });
    auto clear = [&] {
        std::lock_guard lock(events_mutex);
        emitted.clear();
    };
    for (const std::string fake : {"fake-claude", "fake-codex"}) {
        const auto runtime_id = fake == "fake-claude" ? "claude-code" : "codex";
        clear();
        auto refused = run_pellion_native_turn(*runtime, request(runtime_id), {}, {});
        ASSERT_FALSE(refused) << runtime_id;
        EXPECT_EQ(refused.error(), consent) << runtime_id;
        EXPECT_EQ(phases(), (std::vector<std::string>{"started", "error:" + consent})) << runtime_id;
        // A fake leaves this file whenever it is run, its sign-in probe included. Its absence
        // shows that the refusal came before any process, not merely before the turn's own.
        EXPECT_FALSE(std::filesystem::exists(root.path() / (fake + ".argv"))) << runtime_id << " ran";
    }
    EXPECT_EQ(asked.load(), 2);
    // The provider route starts no CLI on this computer, so it passes without asking and the count
    // stays at 2. "Provider" is not that id, so it is treated like a runtime, and that one
    // question brings the count to 3.
    EXPECT_EQ(pellion_local_execution_consent_block(*runtime, "provider"), std::nullopt);
    EXPECT_EQ(pellion_local_execution_consent_block(*runtime, "Provider"), "native_runtime_user_error:" + consent);
    EXPECT_EQ(asked.load(), 3);

    // A failed check is passed on as it is, and still starts nothing.
    set_pellion_local_execution_consent_provider(*runtime, []() -> Result<bool> {
        return fail("account_authority_required: sign in before using account-scoped data");
    });
    EXPECT_EQ(pellion_local_execution_consent_block(*runtime, "codex"),
              "account_authority_required: sign in before using account-scoped data");
    clear();
    EXPECT_FALSE(run_pellion_native_turn(*runtime, request("claude-code"), {}, {}));
    // The block hands on the raw reason, while the turn puts it into the sentence the page shows
    // for a Claude Code failure.
    EXPECT_EQ(phases(), (std::vector<std::string>{"started",
                                                  "error:Pellion's Claude Code runtime could not start or finish the "
                                                  "task. Run `claude auth status`, verify the runtime CLI and retry."}));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "fake-claude.argv"));

    // The acknowledgement counts for the next turn, without a restart.
    set_pellion_local_execution_consent_provider(*runtime, [&]() -> Result<bool> { return acknowledged.load(); });
    acknowledged = true;
    clear();
    auto ran = run_pellion_native_turn(*runtime, request("claude-code"), {}, {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "delta:Hi", "finished"}));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "fake-claude.argv"));
}

TEST_F(PellionNativeTurn, RuntimeRouteStreamsTheCliAnswer) {
    // The fake gives the same text twice, as a message and again as the closing result. The answer
    // must hold it once.
    write_fake_cli("fake-claude",
                   "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hi "
                   "there\"}]}}'\n"
                   "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Hi there\"}'");
    auto turn = request("claude-code");
    turn.conversation_id = "conv-7";
    auto ran = run_pellion_native_turn(*runtime, turn, {}, {});
    ASSERT_TRUE(ran) << ran.error();
    auto seen = phases();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "started");
    EXPECT_EQ(seen.back(), "finished");
    std::string answer;
    // Leaves out the first and the last event, already checked as started and finished. The 6
    // skipped characters are "delta:". The answer may come in any number of pieces, so the joined
    // text is compared.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        ASSERT_TRUE(seen[i].starts_with("delta:")) << seen[i];
        answer += seen[i].substr(6);
    }
    EXPECT_EQ(answer, "Hi there");
    // The prompt reaches the CLI on its standard input. It is accepted with or without a newline
    // at the end, since the fake may save it either way.
    const auto stdin_text = orvel::testing::read_file(root.path() / "fake-claude.stdin");
    EXPECT_TRUE(stdin_text.ends_with("[Current user instruction \u2014 highest priority]\nSay hello\n") ||
                stdin_text.ends_with("[Current user instruction \u2014 highest priority]\nSay hello"))
        << stdin_text;

    // A conversation id never names a folder outside the job folders.
    {
        std::lock_guard lock(events_mutex);
        emitted.clear();
    }
    turn.conversation_id = "../escape";
    // Calls the CLI turn directly, below the layer that words failures for the page, so the exact
    // reason can be compared.
    auto escaped = run_pellion_native_cli_turn(*runtime, turn, {});
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error(), "Pellion session identifier cannot name a folder.");
    EXPECT_FALSE(std::filesystem::exists(runtime->paths.runtime_folder / "escape"));
}

// The model the conversation chose runs, when it is one of the runtime's own; none
// chosen: the runtime's default; another runtime's model is refused before anything runs.
TEST_F(PellionNativeTurn, ARuntimeTurnRunsOnTheChosenModel) {
    write_fake_cli("fake-claude", "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                                  "\"result\":\"Hi\"}'");
    write_fake_cli("fake-codex", "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\","
                                 "\"type\":\"agent_message\",\"text\":\"Hi\"}}'");
    struct Case {
        std::string runtime;
        std::optional<std::string> model;
        std::string argument;  // the model argument the CLI got, "" when it must not run
    };
    // A model is trimmed and then put in the form its CLI takes: " claude-opus-5 " arrives as
    // "opus", while a Codex model keeps its id. An empty choice is the same as none and gives the
    // default. The last two rows have no argument, as the model belongs to another runtime or to
    // none.
    const std::vector<Case> cases = {
        {"claude-code", std::nullopt, "--model\nfable\n"},
        {"claude-code", " claude-opus-5 ", "--model\nopus\n"},
        {"claude-code", "", "--model\nfable\n"},
        {"codex", "gpt-5.6-terra", "-m\ngpt-5.6-terra\n"},
        {"codex", std::nullopt, "-m\ngpt-5.6-sol\n"},
        {"claude-code", "gpt-5.6-sol", ""},
        {"codex", "no-such-model", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime + " " + c.model.value_or("(none)"));
        const auto argv = root.path() / ("fake-" + std::string(c.runtime == "codex" ? "codex" : "claude") + ".argv");
        // Takes away the file of the case before. Without this, a refused case would find the
        // earlier run's file and look as if it had started the CLI.
        std::filesystem::remove(argv);
        {
            std::lock_guard lock(events_mutex);
            emitted.clear();
        }
        auto turn = request(c.runtime);
        turn.model_id = c.model;
        auto ran = run_pellion_native_turn(*runtime, turn, {}, {});
        if (c.argument.empty()) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), "Pellion model is not supported.");
            EXPECT_FALSE(std::filesystem::exists(argv)) << "the runtime ran";
            continue;
        }
        ASSERT_TRUE(ran) << ran.error();
        // The fake writes one argument to a line, so finding "--model\nopus\n" shows that the
        // value stands right after its flag.
        const auto given = orvel::testing::read_file(argv);
        EXPECT_NE(given.find(c.argument), std::string::npos) << given;
    }
}

// A runtime turn is a launch like a coding turn's: on a computer short of disk it starts
// no process and says it waits for resources; with room again the same turn runs.
TEST_F(PellionNativeTurn, ARuntimeTurnStartsOnlyWithTheResourcesEveryLaunchNeeds) {
    write_fake_cli("fake-codex",
                   "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\",\"type\":\"agent_message\","
                   "\"text\":\"Hi\"}}'");
    auto& host = pellion_turn_host(*runtime);
    // Keeps the fixture's measure so the second half can put it back. The host is held by
    // reference, so both changes reach the runtime itself.
    const auto roomy = host.measure_headroom;
    host.measure_headroom = [] {
        // In bytes: a shift by 30 gives GiB and by 40 TiB, so the figures are 64 GiB, 60 GiB, 1
        // TiB and 1 GiB. The last is the low one, and it is enough to hold the launch back.
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 30});
    };
    auto refused = run_pellion_native_turn(*runtime, request("codex"), {}, {});
    ASSERT_FALSE(refused);
    // The words after the dash depend on what was short, so only the beginning is fixed. The event
    // below must then carry exactly the text that the call returned.
    EXPECT_TRUE(refused.error().starts_with("Queued for resources \u2014 ")) << refused.error();
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "error:" + refused.error()}));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "fake-codex.argv")) << "the runtime ran";

    host.measure_headroom = roomy;
    {
        std::lock_guard lock(events_mutex);
        emitted.clear();
    }
    auto ran = run_pellion_native_turn(*runtime, request("codex"), {}, {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "delta:Hi", "finished"}));
}

// A CLI that starts a sleeper in a session of its own, reports both pids to
// $ORVEL_TEST_NATIVE_REPORT, answers, then keeps streaming (or stops at once); once
// streaming, $ORVEL_TEST_NATIVE_REPORT.streaming exists.
std::string native_sleeper_cli(bool keeps_streaming) {
    // The sign-in probe runs the same script: it only answers.
    std::string body =
        "[ \"$1\" = auth ] && exit 0\n"
        "setsid sleep 100 >/dev/null 2>&1 &\n"
        "echo \"$$ $!\" > \"$ORVEL_TEST_NATIVE_REPORT.part\"\n"
        "mv \"$ORVEL_TEST_NATIVE_REPORT.part\" \"$ORVEL_TEST_NATIVE_REPORT\"\n"
        "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hi\"}]}}'\n"
        "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Hi\"}'\n";
    // The loop comes last, so by then the pids are reported and the answer is printed. The marker
    // is made inside it, which lets a test tell a CLI that streams from one that has merely
    // started. The sleeper's output goes to /dev/null, so it does not hold the CLI's pipe open
    // after the CLI has ended.
    if (keeps_streaming)
        body += "while :; do echo '{\"type\":\"system\"}'; : > \"$ORVEL_TEST_NATIVE_REPORT.streaming\"; sleep 0.05; done\n";
    return body;
}

// Waits until it is gone: no such process any more, or only a zombie waiting for its reaper.
bool native_pid_goes(pid_t pid) {
    return orvel::testing::wait_until([pid] { return orvel::testing::process_is_gone(pid); });
}

// Waits until the streaming CLI is in its loop.
void wait_native_streaming(const std::filesystem::path& report) {
    auto marker = report;
    // Adds to the end of the file name. The path operator with a slash would look for a file
    // inside the report instead.
    marker += ".streaming";
    EXPECT_TRUE(orvel::testing::wait_until([&] { return std::filesystem::exists(marker); }));
}

std::pair<pid_t, pid_t> native_reported_pids(const std::filesystem::path& report) {
    // The script writes the report under another name and renames it when it is complete, so once
    // it exists both pids can be read.
    EXPECT_TRUE(orvel::testing::wait_until([&] { return std::filesystem::exists(report); }));
    // Without a report these stay at -1, so a check for a pid above zero fails instead of going on
    // with a process that was never reported.
    pid_t cli = -1, sleeper = -1;
    std::ifstream(report) >> cli >> sleeper;
    return {cli, sleeper};
}

TEST_F(PellionNativeTurn, WhatTheCliStartedEndsWithTheTurn) {
    const auto report = root.path() / "pids";
    environment.set("ORVEL_TEST_NATIVE_REPORT", report.string());
    // This CLI ends by itself as soon as it has answered. The sleeper would go on for 100 seconds
    // in its own session, so if it is gone, the end of the turn took it along.
    write_fake_cli("fake-claude", native_sleeper_cli(false));
    auto ran = run_pellion_native_turn(*runtime, request("claude-code"), {}, {});
    ASSERT_TRUE(ran) << ran.error();
    const auto [cli, sleeper] = native_reported_pids(report);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(native_pid_goes(sleeper)) << "sleeper " << sleeper << " survived";
}

// A sign-out or an account switch ends a native turn whose CLI is still streaming,
// and nothing the CLI started is left.
TEST_F(PellionNativeTurn, AnAccountChangeCancelsAStreamingCliTurn) {
    const auto report = root.path() / "pids";
    environment.set("ORVEL_TEST_NATIVE_REPORT", report.string());
    write_fake_cli("fake-claude", native_sleeper_cli(true));
    // Both are written by the turn's thread and read after the join, so they need no lock.
    std::optional<Status> ended;
    std::chrono::steady_clock::time_point ended_at;
    std::thread turn([&] {
        // The direct CLI turn returns its own reason, which lets the test tell a cancelled launch
        // from other failures.
        ended = run_pellion_native_cli_turn(*runtime, request("claude-code"), {});
        ended_at = std::chrono::steady_clock::now();
    });
    const auto [cli, sleeper] = native_reported_pids(report);
    // The report alone is written before the loop begins. Waiting for the marker too makes sure
    // that the account change meets a CLI in the middle of streaming.
    wait_native_streaming(report);
    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_pellion_for_account_authority_change(*runtime, "account.42"));
    turn.join();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    // The CLI streams until it is killed: ending at all proves the stop; the bound only
    // shows the turn did not outlast the stop by a time-out of its own.
    EXPECT_LT(ended_at - stopped_at, std::chrono::seconds(10));
    EXPECT_EQ(ended->error(), "Pellion runtime launch was cancelled.");
    EXPECT_TRUE(native_pid_goes(cli)) << "CLI " << cli << " survived";
    EXPECT_TRUE(native_pid_goes(sleeper)) << "sleeper " << sleeper << " survived";

    // A turn of the account that starts after the change runs again under the new generation.
    write_fake_cli("fake-claude", native_sleeper_cli(false));
    // Clears the first CLI's pids away before the next run writes its own.
    std::filesystem::remove(report);
    EXPECT_TRUE(run_pellion_native_turn(*runtime, request("claude-code"), {}, {}));
}

// Runs only as the child of the test below: a turn whose CLI never stops, until killed.
TEST_F(PellionNativeTurn, HelperRunsATurnUntilKilled) {
    // Only the kill test sets this variable, and only in its child. In an ordinary run of the
    // suite the turn would never end, so it is skipped.
    if (!std::getenv("ORVEL_TEST_NATIVE_REPORT")) GTEST_SKIP() << "helper for the app-kill test";
    write_fake_cli("fake-claude", native_sleeper_cli(true));
    (void)run_pellion_native_turn(*runtime, request("claude-code"), {}, {});
}

// The app is killed outright and gets no chance to clean up, so the CLI and its sleeper have to be
// ended by something that does not depend on the app's own code still running.
TEST(PellionNativeTurnKill, KillingTheAppEndsTheCliTree) {
    // The default backend (a cgroup where one is delegated) and the process-group one.
    for (const char* backend : {"", "off"}) {
        SCOPED_TRACE(*backend ? "process group" : "default backend");
        orvel::testing::TempFolder folder;
        const auto report = folder.path() / "pids";
        pid_t helper = ::fork();
        ASSERT_GE(helper, 0);
        // The child becomes a fresh copy of this test binary, limited by the filter to the helper
        // above, so it starts with none of the state this process holds. Should the exec fail,
        // _exit leaves at once without running the parent's tests or cleanup in the copy.
        if (helper == 0) {
            ::setenv("ORVEL_TEST_NATIVE_REPORT", report.c_str(), 1);
            ::setenv("ORVEL_OWNED_CGROUP", backend, 1);
            ::execl("/proc/self/exe", "pellion_tests", "--gtest_filter=PellionNativeTurn.HelperRunsATurnUntilKilled",
                    nullptr);
            ::_exit(127);
        }
        const auto [cli, sleeper] = native_reported_pids(report);
        // The turn is streaming before the app dies.
        wait_native_streaming(report);
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
        // Checked only after the helper has been killed and collected, so a missing report cannot
        // leave it behind when the test stops here.
        ASSERT_GT(cli, 0);
        ASSERT_GT(sleeper, 0);
        // The CLI and the sleeper are not children of this process, so it cannot wait on them by
        // waitpid and has to watch the pids until they are gone.
        EXPECT_TRUE(native_pid_goes(cli)) << "CLI " << cli << " survived";
        EXPECT_TRUE(native_pid_goes(sleeper)) << "sleeper " << sleeper << " survived";
    }
}

}  // namespace
}  // namespace orvel
