/*
 * Checks how messages, runs and conversations behave in the Quarn store: which messages a run's
 * history holds, which inserts are refused, and how titles, previews and views are built. The
 * message tests accept a user message to get a run, then add sibling or retry runs and messages
 * through the helpers and read the history back. Order within the store comes from provider_order,
 * and retries are linked by run id, so the sequence in which a test creates its rows is part of
 * what it checks.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel {
namespace {

using nlohmann::json;

class QuarnMessageTest : public testing::QuarnStoreFixture {
protected:
    // Inserts with status "completed" and must succeed; refusals are tested by calling
    // insert_quarn_message directly.
    QuarnMessage insert(const QuarnRun& run, std::string_view role, std::string_view content,
                        const json& metadata = json::object()) {
        auto message = insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, role, content,
                                            "completed", metadata);
        EXPECT_TRUE(message) << message.error();
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        // Aborting keeps the dereference below from touching a failed result.
        if (!message) std::abort();
        return std::move(*message);
    }

    // A run answering the same user message, linked to retry_of when given.
    QuarnRun create_run(const QuarnRun& like, std::optional<std::string> retry_of) {
        // The conversation, requester message and cutoff are copied from like, so the new run
        // answers the same question with the same view of the past. Only the retry link differs.
        QuarnRunSnapshot snapshot{like.conversation_id, like.requester_message_id, std::nullopt, "",
                                  std::nullopt,         like.model,               like.privacy_policy,
                                  like.history_cutoff_message_id, std::move(retry_of), true};
        auto run = create_quarn_run(store, snapshot);
        EXPECT_TRUE(run) << run.error();
        if (!run) std::abort();
        return std::move(*run);
    }

    // Leaves the run with one finished tool call, the state the ancestor search looks for. A
    // failed ASSERT here ends only this helper, not the calling test.
    void complete_call(const QuarnRun& run, std::string_view provider_call_id) {
        auto call = create_quarn_tool_call_for_testing(store, run.run_id, provider_call_id, "memory.read",
                                                       json::object(), 1);
        ASSERT_TRUE(call) << call.error();
        ASSERT_TRUE(complete_quarn_tool_call(store, call->tool_call_id, "completed", json::object(), std::nullopt));
    }

    std::vector<std::string> history_contents(const QuarnRun& run) {
        auto history = load_quarn_run_history(store, run);
        EXPECT_TRUE(history) << history.error();
        std::vector<std::string> contents;
        // After a failed load the list stays empty, so the caller's comparison still runs next to
        // the failure recorded above.
        for (const auto& message : history.value_or(std::vector<QuarnMessage>{})) contents.push_back(message.content);
        return contents;
    }
};

TEST_F(QuarnMessageTest, HistoryIsCutOffAtTheRunsOwnUserMessage) {
    const QuarnRun first = accept_run("h1", "order 10");
    const QuarnRun run = accept("h2", "order 20", first.conversation_id).run();
    const QuarnRun sibling = create_run(run, std::nullopt);
    insert(sibling, "assistant", "order 30 from a sibling");
    insert(run, "assistant", "order 40 from the run");
    // Order numbers run across the whole store in steps of ten, whichever run a message belongs
    // to. The message texts carry the expected numbers so the lists below can be read directly.
    EXPECT_EQ(testing::text(store.connection, "SELECT group_concat(provider_order) FROM (SELECT provider_order FROM "
                                              "quarn_messages ORDER BY provider_order)"),
              "10,20,30,40");
    // The cutoff is the user message at 20. The message at 40 is still included because the run
    // wrote it itself, while the sibling's at 30 is left out.
    EXPECT_EQ(history_contents(run), (std::vector<std::string>{"order 10", "order 20", "order 40 from the run"}));
    EXPECT_EQ(history_contents(first), (std::vector<std::string>{"order 10"}));

    QuarnRun broken = run;
    // An empty cutoff id matches no message. The load must then fail rather than return a history
    // without a bound.
    broken.history_cutoff_message_id = "";
    auto failed = load_quarn_run_history(store, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Unable to resolve Quarn history cutoff: Query returned no rows");
}

TEST_F(QuarnMessageTest, RetryAncestryReachesTheParentWithToolsOnly) {
    const QuarnRun grandparent = accept_run("anc", "question");
    complete_call(grandparent, "call-g");
    insert(grandparent, "assistant", "grandparent said");
    const QuarnRun parent = create_run(grandparent, grandparent.run_id);
    complete_call(parent, "call-p");
    insert(parent, "assistant", "parent said");
    // Copied from the grandparent but linked to the parent, so the chain is child, parent,
    // grandparent, all answering one question.
    const QuarnRun child = create_run(grandparent, parent.run_id);

    auto ancestor = find_quarn_retry_tool_ancestor(store, child);
    ASSERT_TRUE(ancestor) << ancestor.error();
    EXPECT_EQ(*ancestor, parent.run_id);
    // The search stops at the nearest ancestor with a completed call, so the parent's answer joins
    // the history and the grandparent's does not.
    EXPECT_EQ(history_contents(child), (std::vector<std::string>{"question", "parent said"}));
}

TEST_F(QuarnMessageTest, RetryAncestryIsBoundedAtSixteen) {
    QuarnRun run = accept_run("chain");
    std::vector<QuarnRun> chain{run};
    // Each pass links a new run to the last one, so sixteen passes give seventeen runs, chain[0]
    // to chain[16].
    for (int i = 0; i < 16; ++i) chain.push_back(create_run(chain[0], chain.back().run_id));
    // chain[15] has 15 ancestors, chain[16] has 16, none with a completed tool call.
    auto fifteen = find_quarn_retry_tool_ancestor(store, chain[15]);
    ASSERT_TRUE(fifteen) << fifteen.error();
    // The call succeeds with an empty optional: finding no ancestor within the bound is not an
    // error.
    EXPECT_FALSE(*fifteen);
    EXPECT_EQ(find_quarn_retry_tool_ancestor(store, chain[16]).error(),
              "Quarn retry ancestry exceeds the supported bound");
    EXPECT_EQ(load_quarn_run_history(store, chain[16]).error(), "Quarn retry ancestry exceeds the supported bound");
}

TEST_F(QuarnMessageTest, InsertionRulesAndToolResultPairing) {
    const QuarnRun run = accept_run("rules");
    const json announced = {{"providerToolCalls", json::array({{{"id", "call-1"}, {"name", "memory.read"},
                                                                 {"arguments", json::object()}}})}};
    struct Case {
        std::string role, content, status;
        json metadata;
        std::string error;
    };
    // Each case breaks one rule and stores nothing. The last one is therefore an orphan: the only
    // message announcing call-1 so far was refused for its user role.
    const Case cases[] = {
        {"robot", "x", "completed", json::object(), "Quarn message role is invalid"},
        {"user", "x", "done", json::object(), "Quarn message status is invalid"},
        {"user", std::string(100001, 'x'), "completed", json::object(), "Quarn message exceeds 100000 characters"},
        {"assistant", " ", "completed", json::object(), "Quarn message is required"},
        {"user", "x", "completed", announced, "Only assistant messages may persist provider tool calls"},
        {"tool", "x", "completed", json::object(), "Tool messages require a providerToolCallId"},
        {"tool", "x", "completed", {{"providerToolCallId", "call-1"}},
         "Quarn refused an orphan or duplicate provider tool result"},
    };
    for (const auto& c : cases) {
        auto inserted = insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, c.role, c.content,
                                             c.status, c.metadata);
        ASSERT_FALSE(inserted) << c.error;
        EXPECT_EQ(inserted.error(), c.error);
    }
    // Empty content is accepted here because the message announces a tool call; the blank
    // assistant message above had none and was refused.
    insert(run, "assistant", "", announced);
    // The id is given under the other key and with spaces around it, yet it pairs with call-1. The
    // refusal of the next insert proves that this result was counted for that call.
    insert(run, "tool", "{}", {{"providerCallId", " call-1 "}});
    auto duplicate = insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "tool", "again",
                                          "completed", {{"providerToolCallId", "call-1"}});
    EXPECT_EQ(duplicate.error(), "Quarn refused an orphan or duplicate provider tool result");
}

TEST_F(QuarnMessageTest, TurnResultShowsTheNewestAssistantMessageOnlyWhenCompleted) {
    const QuarnRun run = accept_run("turn");
    insert(run, "assistant", "first");
    insert(run, "assistant", "second");
    // With equal timestamps, time cannot decide which message is newest, so "second" must win by
    // another order.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_messages SET created_at = 'same' WHERE role = 'assistant'"));
    set_status(run.run_id, "requires_action");
    auto held = read_quarn_run_latest_assistant_message(store, run.run_id);
    ASSERT_TRUE(held) << held.error();
    // Until the run is completed its assistant messages are held back, while the user message is
    // still returned.
    EXPECT_FALSE(held->assistant_message);
    EXPECT_EQ(held->user_message.content, "hello");
    set_status(run.run_id, "completed");
    auto completed = read_quarn_run_latest_assistant_message(store, run.run_id);
    ASSERT_TRUE(completed) << completed.error();
    ASSERT_TRUE(completed->assistant_message);
    EXPECT_EQ(completed->assistant_message->content, "second");
}

using QuarnConversationTest = testing::QuarnStoreFixture;

TEST_F(QuarnConversationTest, TitlesAreSealedAndBounded) {
    auto untitled = insert_quarn_conversation(store, std::nullopt);
    ASSERT_TRUE(untitled) << untitled.error();
    EXPECT_EQ(untitled->title, "New Quarn conversation");
    EXPECT_EQ(untitled->status, "open");
    EXPECT_FALSE(untitled->last_message_at);
    EXPECT_FALSE(untitled->last_message_preview);
    // Trimming comes before the length check: 184 characters go in and exactly 180 remain, which
    // is the limit. One more is refused below, and a title of spaces counts as missing.
    auto titled = insert_quarn_conversation(store, "  " + std::string(180, 't') + "  ");
    ASSERT_TRUE(titled) << titled.error();
    EXPECT_EQ(titled->title, std::string(180, 't'));
    EXPECT_EQ(insert_quarn_conversation(store, std::string(181, 't')).error(),
              "Conversation title exceeds 180 characters");
    EXPECT_EQ(insert_quarn_conversation(store, std::string("   ")).error(), "Conversation title is required");
    // The plain title column must hold only the marker, for the default title as well as the given
    // one.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_conversations WHERE title <> '[sealed]'"), 0);
    auto listed = list_quarn_conversations(store);
    ASSERT_TRUE(listed) << listed.error();
    // The two refused titles left no conversation behind.
    EXPECT_EQ(listed->size(), 2u);
}

TEST_F(QuarnConversationTest, PreviewCutsBetweenCharacters) {
    std::string exact;
    // This character takes two bytes, so 240 of them make 480 bytes. The preview stays whole,
    // which shows that characters are counted and not bytes.
    for (int i = 0; i < 240; ++i) exact += "\xC3\xA9";
    EXPECT_EQ(quarn_message_preview(exact), exact);
    const std::string longer = exact + "x";
    std::string expected;
    // With 241 characters the text is cut to 237 and three dots bring it back to 240. A cut by
    // bytes could split a character.
    for (int i = 0; i < 237; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(quarn_message_preview(longer), expected + "...");
    const QuarnRun run = accept_run("preview", longer);
    auto conversation = read_quarn_conversation_record(store, run.conversation_id);
    ASSERT_TRUE(conversation) << conversation.error();
    EXPECT_EQ(conversation->last_message_preview, expected + "...");
}

TEST_F(QuarnConversationTest, ViewGathersRunsIterationsCallsAndReceipts) {
    const QuarnRun first = accept_run("view-1");
    const QuarnRun second = accept("view-2", "more", first.conversation_id).run();
    auto view = read_quarn_conversation_view(store, first.conversation_id);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->runs.size(), 2u);
    EXPECT_EQ(view->messages.size(), 2u);
    // Each accepted message brings one run, one message and one receipt, so two turns give two of
    // each.
    EXPECT_EQ(view->receipts.size(), 2u);
    EXPECT_TRUE(view->tool_calls.empty());
    EXPECT_EQ(view->summary.last_message_preview, "more");
    const std::string text = to_compact_json(quarn_conversation_view_json(*view));
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    // Together with the next line it fixes the first and last keys of the output.
    EXPECT_EQ(text.rfind("{\"summary\":{\"conversationId\":", 0), 0u);
    EXPECT_NE(text.find("],\"iterations\":[]}"), std::string::npos);
    EXPECT_EQ(quarn_conversation_view_text(*view), quarn_conversation_view_json(*view).dump());
    (void)second;
}

}  // namespace
}  // namespace orvel
