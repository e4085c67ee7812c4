/*
 * Checks the path from stored messages to the provider and back: calls are paired with results,
 * old messages are elided into a note, long tool output is cut, the whole request is put together,
 * and streamed fragments become run events. The window and message tests work on plain values made
 * by the three helpers below. The request and dispatch tests run on the shared fixture and change
 * its context, store and queued provider answers. Answers are queued before each dispatch, and the
 * recorded events are cleared between cases so one case cannot see another's.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/quarn_run_fixture.h"
#include "quarn/runtime/quarn_provider_context.h"
#include "quarn/runtime/quarn_stream_dispatch.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::text_reply;

QuarnMessage context_stored(std::string id, std::string role, std::string content, json metadata = json::object()) {
    QuarnMessage message;
    message.message_id = std::move(id);
    message.role = std::move(role);
    message.content = std::move(content);
    message.metadata = std::move(metadata);
    return message;
}

// Every call is to fs.read with empty arguments, since pairing is tested by id alone. The stored
// content is "thinking" even when content_was_null is set, so a test can tell whether the null was
// restored or the stored text was sent.
QuarnMessage context_assistant_calling(std::string id, std::vector<std::string> call_ids, bool content_was_null = false) {
    json calls = json::array();
    for (const auto& call : call_ids) calls.push_back({{"id", call}, {"name", "fs.read"}, {"arguments", json::object()}});
    return context_stored(std::move(id), "assistant", "thinking",
                  {{"providerToolCalls", calls}, {"providerContentWasNull", content_was_null}});
}

// The call id in the metadata is what ties a result to its call. The message id is separate and is
// the one quoted in notes to the provider.
QuarnMessage context_tool_result(std::string id, std::string call_id, std::string content = "{}") {
    return context_stored(std::move(id), "tool", std::move(content), {{"providerToolCallId", call_id}});
}

// Each case breaks the pairing in one way: a result with no call before it, a result for an id
// that was not called, a second result for "a" while "b" is open, a user message while "a" is
// open, and a result with no call id. A refused history yields an error and no partial window.
TEST(QuarnProviderContextTest, HistoryThatDoesNotPairExactlyIsRefused) {
    const std::pair<std::vector<QuarnMessage>, std::string> cases[] = {
        {{context_tool_result("t1", "a")}, "Quarn refused to reconstruct an orphan provider tool result"},
        {{context_assistant_calling("m1", {"a"}), context_tool_result("t1", "zz")},
         "Quarn refused duplicate or mismatched provider tool history"},
        {{context_assistant_calling("m1", {"a", "b"}), context_tool_result("t1", "a"), context_tool_result("t2", "a")},
         "Quarn refused duplicate or mismatched provider tool history"},
        {{context_assistant_calling("m1", {"a", "b"}), context_tool_result("t1", "b"), context_stored("u2", "user", "next")},
         "Quarn refused incomplete provider tool history before dispatch"},
        {{context_assistant_calling("m1", {"a"}), context_stored("t1", "tool", "{}", json::object())},
         "Tool messages require a providerToolCallId"},
    };
    for (const auto& [messages, error] : cases) {
        auto window = build_quarn_history_window(messages, 24, 16000);
        ASSERT_FALSE(window) << error;
        // The whole text is compared, as a bare failure would not show which of the rules refused
        // the history.
        EXPECT_EQ(window.error(), error);
    }
    // Results in another order than the calls form one group.
    auto paired = build_quarn_history_window(
        {context_stored("u1", "user", "go"), context_assistant_calling("m1", {"a", "b"}, true), context_tool_result("t1", "b"),
         context_tool_result("t2", "a")},
        1, 16000);
    // The limit of 1 elides u1 but does not split the assistant message from its two results. That
    // gives four messages: the note, m1, t1 and t2. The results keep their stored order, so "b"
    // comes before "a" although the calls were made as a, b.
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(paired->elided_count, 1);
    ASSERT_EQ(paired->messages.size(), 4u);
    EXPECT_FALSE(paired->messages[1].content.has_value());  // the provider sent null content with its calls
    EXPECT_EQ(paired->messages[2].tool_call_id.value_or(""), "b");
}

// When something is elided, the note takes the first place in the window, so the size is the kept
// messages plus one. elided_count counts the stored messages left out and does not include the
// note.
TEST(QuarnProviderContextTest, WindowKeepsRecentGroupsWithinTheCharacterBudget) {
    // A newest group over the budget is sent whole; every older group is then elided.
    auto huge = build_quarn_history_window(
        {context_stored("u1", "user", "small"), context_stored("a1", "assistant", "ok"), context_stored("u2", "user", std::string(300000, 'x'))},
        24, 16000);
    ASSERT_TRUE(huge) << huge.error();
    EXPECT_EQ(huge->elided_count, 2);
    ASSERT_EQ(huge->messages.size(), 2u);
    // The ids are listed oldest first, and the count in the text agrees with elided_count. The
    // text is fixed in full here because it is what the model reads.
    EXPECT_EQ(huge->messages[0].content.value_or(""),
              "[ORVEL context compacted]\n2 older provider-history messages were elided. Durable messages, tool calls, "
              "and receipts remain in the local run record.\nTrace message IDs: u1, a1");

    // A candidate that does not fit is elided while an older one that fits is kept.
    auto skipping = build_quarn_history_window({context_stored("old", "user", "tiny"), context_stored("big", "user", std::string(100000, 'b')),
                                                context_stored("new", "user", std::string(200000, 'n'))},
                                               24, 16000);
    // 200000 characters and "tiny" fit together, but adding the 100000 of "big" does not. The
    // total budget is therefore not the 16000 passed in. The result is the note, "tiny" and the
    // newest message, still in stored order.
    ASSERT_TRUE(skipping);
    EXPECT_EQ(skipping->elided_count, 1);
    ASSERT_EQ(skipping->messages.size(), 3u);
    EXPECT_EQ(skipping->messages[1].content.value_or(""), "tiny");

    // Seventy elided messages: 64 ids, then the rest counted.
    std::vector<QuarnMessage> many;
    // With a limit of 1 only m70 stays, so m0 to m69 are elided. The note names m0 to m63 and
    // counts the other 70 - 64 = 6.
    for (int i = 0; i < 71; ++i) many.push_back(context_stored("m" + std::to_string(i), "user", "x"));
    auto counted = build_quarn_history_window(many, 1, 16000);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->elided_count, 70);
    const std::string note = counted->messages[0].content.value_or("");
    EXPECT_NE(note.find("Trace message IDs: m0, m1, "), std::string::npos);
    EXPECT_NE(note.find(", m63, plus 6 additional durable message IDs"), std::string::npos) << note;
    // m64 is the first id past the cut. Its absence, with m63 present above, fixes the limit at
    // exactly 64.
    EXPECT_EQ(note.find("m64"), std::string::npos);
}

TEST(QuarnProviderContextTest, LongToolOutputsAreCutForTheProviderOnly) {
    // The limit itself is still allowed: 16000 characters pass unchanged, and 16001 lose their
    // last one and gain the notice.
    for (std::size_t size : {16000u, 16001u}) {
        auto message = build_provider_context_message(context_tool_result("t9", "a", std::string(size, 'o')), 16000);
        ASSERT_TRUE(message) << message.error();
        if (size == 16000) {
            EXPECT_EQ(message->content.value_or(""), std::string(16000, 'o'));
        } else {
            // The notice is added after the 16000 kept characters, so the sent text is longer than
            // the limit. It names the stored message t9, not the call id "a", so the full output
            // can be found again.
            EXPECT_EQ(message->content.value_or(""),
                      std::string(16000, 'o') +
                          "\n[ORVEL tool output compacted for provider context at 16000 characters; full output "
                          "remains in durable message t9 and its receipt]");
        }
    }
    // Without tool calls the stored text is sent even when the provider once sent null.
    auto plain = build_provider_context_message(
        context_stored("a1", "assistant", "text", {{"providerContentWasNull", true}}), 16000);
    ASSERT_TRUE(plain);
    // The "<null>" fallback makes absent content differ from every real text, so a wrongly
    // restored null fails the comparison visibly.
    EXPECT_EQ(plain->content.value_or("<null>"), "text");
}

using QuarnProviderRequestTest = testing::QuarnRunFixture;

// The order of the messages is part of the contract: identity, tool registry, persona, supporting
// memory, the run's user message, then the extra text given to the call. The registry text and the
// offered tool definitions are filtered separately, so a tool can be in one and not in the other.
TEST_F(QuarnProviderRequestTest, SystemMessagesComeInOrderAndToolsFollowTheRun) {
    put_tool("memory.read", "Read Memory", "builtin", "memory.read", "low", false, true, "allow");
    put_tool("fs.list", "List Directory", "builtin", "filesystem.list", "low", false, true, "deny");
    // An array is valid JSON but no parameter schema. This has to be stored before the request is
    // built, as the tools are taken from the registry.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_tool_registry SET parameter_schema_json = '[]' WHERE tool_id = 'fs.read'"));
    auto run = accept_run("request", "what now?");
    // The outer blanks are there to be trimmed: the message below holds just "likes tea". The
    // extra text "  do it  " is treated differently and arrives with its blanks.
    context.supporting_memory = "  likes tea \n";
    context.persona_message = [] { return std::optional<std::string>("Quarn.md (operator-authored context)"); };
    auto request = build_quarn_provider_request(context, run, true, std::string("  do it  "), std::nullopt);
    ASSERT_TRUE(request) << request.error();
    const auto& messages = request->chat.messages;
    ASSERT_EQ(messages.size(), 6u);
    // rfind with position 0 can match only at the start, so a result of 0 means the text has this
    // prefix.
    EXPECT_EQ(messages[0].content.value_or("").rfind("You are ", 0), 0u);
    EXPECT_NE(messages[0].content.value_or("").find("Your immutable native ORVEL identity is 'quarn'."),
              std::string::npos);
    const std::string registry = messages[1].content.value_or("");
    EXPECT_EQ(registry.rfind("QuarnToolRegistry:\n- fs.read | Read File | source=builtin | capability=filesystem.read | "
                             "risk=low | approval=permission-policy | proof=required | Test tool fs.read\n",
                             0),
              0u)
        << registry;
    EXPECT_EQ(registry.find("fs.list"), std::string::npos);  // denied
    // The registry names the permitted root, so a model can give paths inside it.
    EXPECT_TRUE(registry.ends_with("not commit until the user approves.\nWorkspace root: " +
                                   context.tool_environment->root.string() + ". Paths may be relative to it."))
        << registry;
    EXPECT_NE(registry.find("- memory.read |"), std::string::npos);
    EXPECT_EQ(messages[2].content.value_or(""), "Quarn.md (operator-authored context)");
    EXPECT_EQ(messages[3].content.value_or(""), "SupportingMemory:\nlikes tea");
    EXPECT_EQ(messages[4].role, "user");
    EXPECT_EQ(messages[5].content.value_or(""), "  do it  ");
    // fs.read's schema is not an object: listed, not offered.
    std::vector<std::string> offered;
    for (const auto& tool : request->chat.tool_definitions) offered.push_back(tool.name);
    // Two tools drop out for different reasons, fs.list by its deny and fs.read by its schema. The
    // vectors are compared whole, so the order of the definitions counts too.
    EXPECT_EQ(offered, (std::vector<std::string>{"fs.write", "memory.read"}));

    // Without memory reads, memory.read is neither listed nor offered; without tools none are offered.
    run.allow_memory_read = false;
    // Blank memory trims to nothing and then adds no message at all, not an empty heading.
    context.supporting_memory = " \n ";
    // Passing false removes the tool definitions but not the registry message, which is why
    // messages[1] can still be searched below.
    auto bare = build_quarn_provider_request(context, run, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->chat.tool_definitions.empty());
    EXPECT_EQ(bare->chat.messages[1].content.value_or("").find("memory.read"), std::string::npos);
    EXPECT_EQ(bare->chat.messages.size(), 4u);  // identity, registry, persona, user
}

using QuarnStreamDispatchTest = testing::QuarnRunFixture;

// Text is held back until enough time has passed, and what is left goes out when the call
// succeeds. So "a" at 80 ms leaves by itself and "b" 10 ms later follows at the end, while three
// fragments 5 ms apart leave as one "ab". The full draft is sent only when nothing was streamed or
// the call fell back, after a status event in the second case.
TEST_F(QuarnStreamDispatchTest, StreamedTextIsCoalescedAndDraftsFollowTheRules) {
    struct Case {
        const char* name;
        // The time paired with each text sets its pace; the fragments come before the reply is
        // returned.
        std::vector<std::pair<std::chrono::milliseconds, std::string>> fragments;
        bool fell_back;
        bool with_sink;
        std::vector<std::string> expected;  // type:payload
    };
    const std::vector<Case> cases = {
        {"coalesced", {{std::chrono::milliseconds(80), "a"}, {std::chrono::milliseconds(10), "b"}}, false, true,
         {"token:a", "token:b"}},
        {"fast fragments wait", {{std::chrono::milliseconds(5), "a"}, {std::chrono::milliseconds(5), ""}, {std::chrono::milliseconds(5), "b"}},
         false, true, {"token:ab"}},
        {"nothing streamed", {}, false, true, {"assistant_draft:whole"}},
        {"fall-back", {{std::chrono::milliseconds(100), "par"}}, true, true,
         {"token:par", "status:stream_fallback", "assistant_draft:whole"}},
        {"no sink", {{std::chrono::milliseconds(100), "a"}}, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        auto reply = text_reply("whole");
        reply.fell_back = c.fell_back;
        provider.answers.push_back({reply, c.fragments});
        // The sink is removed from a copy, so the fixture's context keeps its own for the later
        // cases.
        QuarnRunContext local = context;
        if (!c.with_sink) local.event_sink = nullptr;
        auto response = dispatch_quarn_provider_stream(local, "r", QuarnProviderRequest{});
        ASSERT_TRUE(response) << response.error();
        // The fragments never spell "whole", so this shows that the response comes from the
        // provider's reply and is not pieced together from the stream.
        EXPECT_EQ(response->text.value_or(""), "whole");
        std::vector<std::string> seen;
        for (const auto& event : events) seen.push_back(std::string(quarn_run_event_type(event.kind)) + ":" + event.text);
        EXPECT_EQ(seen, c.expected);
    }
    // A failed call sends nothing more, not even the text still buffered.
    events.clear();
    // At 1 ms the fragment is still buffered when the call fails, so an empty event list proves
    // that the buffer was dropped and not flushed.
    provider.answers.push_back({fail("gone"), {{std::chrono::milliseconds(1), "lost"}}});
    auto failed = dispatch_quarn_provider_stream(context, "r", QuarnProviderRequest{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "gone");
    EXPECT_TRUE(events.empty());

    // Arguments nested past what the writers can serialise are refused like a failed call.
    json deep = json::object();
    json* cursor = &deep;
    // Each step stores an empty object under "k" and moves the cursor into it. The 300 levels are
    // well past the limit of 128.
    for (int i = 0; i < 300; ++i) cursor = &((*cursor)["k"] = json::object());
    auto nested = testing::calls_reply({testing::tool_call("c1", "fs.read", deep)});
    provider.answers.push_back({nested, {{std::chrono::milliseconds(1), "x"}}});
    auto refused = dispatch_quarn_provider_stream(context, "r", QuarnProviderRequest{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Provider returned tool arguments nested deeper than 128 levels");
    // The provider call itself succeeded here, so the depth check has to come before the last
    // flush, or "x" would have been sent.
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace orvel
