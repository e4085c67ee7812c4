// The conversation list read a bounded page at a time, the snapshot's newest
// few, the conversation view read through its runs, and one run's progress.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/commands/quarn_store_commands.h"
#include "quarn/quarn_command_fixture.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_run_counters.h"
#include "quarn/store/quarn_run_progress.h"
#include "quarn/store/quarn_runtime_snapshot.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel {
namespace {

using nlohmann::json;

// Each test starts with the store the base fixture opens. The helpers below write rows straight
// into it or read from it, and report failures with EXPECT because ASSERT needs a function that
// returns void.
class QuarnConversationPagesTest : public testing::QuarnStoreFixture {
protected:
    // Returns the new conversation's id. The insert takes no time, so updated_at is overwritten
    // afterwards; the list is ordered by it and the tests need times they choose. A failed insert
    // aborts, since there is no id to hand back.
    std::string conversation(std::string_view title, std::string_view updated_at) {
        auto made = insert_quarn_conversation(store, std::string(title));
        EXPECT_TRUE(made) << made.error();
        if (!made) std::abort();
        EXPECT_TRUE(store.connection.run("UPDATE quarn_conversations SET updated_at = ?1 WHERE conversation_id = ?2",
                                         updated_at, made->conversation_id));
        return made->conversation_id;
    }

    // Adds a completed assistant message to the run and its conversation, and returns the stored
    // row so that a test can use its message_id as a cursor or change the row later.
    QuarnMessage say(const QuarnRun& run, std::string_view content) {
        auto message = insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "assistant", content,
                                            "completed", json::object());
        EXPECT_TRUE(message) << message.error();
        if (!message) std::abort();
        return std::move(*message);
    }

    // Reduces a list to its titles in the order given, so that one comparison checks both which
    // conversations came back and how they were sorted.
    std::vector<std::string> titles(const std::vector<QuarnConversation>& conversations) {
        std::vector<std::string> out;
        for (const auto& c : conversations) out.push_back(c.title);
        return out;
    }

    // A refused read records a failure and yields an empty page, so the calling test goes on to
    // its own expectations. Tests that expect a refusal call list_quarn_conversation_page directly
    // instead.
    QuarnConversationPage page(const std::optional<std::string>& cursor, std::int64_t limit) {
        auto read = list_quarn_conversation_page(store, cursor, limit);
        EXPECT_TRUE(read) << read.error();
        return read.value_or(QuarnConversationPage{});
    }
};

// Six conversations are read as a whole and then three at a time, with one row moved between the
// two pages. The first page ends in the middle of a pair with equal times, so a cursor holding the
// time alone would repeat or lose one of them.
TEST_F(QuarnConversationPagesTest, PagesWalkTheWholeListInOrderAndAnUpdateMovesToTheTopWithoutRepeating) {
    conversation("e", "2026-01-05T00:00:00.000Z");
    conversation("d", "2026-01-04T00:00:00.000Z");
    // Two at the same time: the larger id first, and the cursor must split them.
    const auto same_a = conversation("c1", "2026-01-03T00:00:00.000Z");
    const auto same_b = conversation("c2", "2026-01-03T00:00:00.000Z");
    conversation("b", "2026-01-02T00:00:00.000Z");
    conversation("a", "2026-01-01T00:00:00.000Z");
    // The ids are made by the insert, so which of the two is larger is known only at run time. The
    // expected order is worked out from the ids and not from the order of insertion.
    const std::string first_tie = same_a > same_b ? "c1" : "c2";
    const std::string second_tie = same_a > same_b ? "c2" : "c1";

    auto whole = list_quarn_conversations(store);
    ASSERT_TRUE(whole) << whole.error();
    const std::vector<std::string> order{"e", "d", first_tie, second_tie, "b", "a"};
    EXPECT_EQ(titles(*whole), order);

    // The count is that of the whole list, 6, and not of the page's 3 rows.
    auto one = page(std::nullopt, 3);
    EXPECT_EQ(titles(one.conversations), (std::vector<std::string>{"e", "d", first_tie}));
    EXPECT_EQ(one.conversation_count, 6);
    ASSERT_TRUE(one.next_cursor);
    // Written meanwhile: it moves to the top, and the next page neither repeats nor skips anything else.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_conversations SET updated_at = '2026-02-01T00:00:00.000Z' "
                                     "WHERE conversation_id = (SELECT conversation_id FROM quarn_conversations "
                                     "WHERE updated_at = '2026-01-02T00:00:00.000Z')"));
    // Before the update c1 or c2, b and a were left. Now b stands above the cursor, so this page
    // holds two rows, fewer than its limit of 3, and there is no next cursor.
    auto two = page(one.next_cursor, 3);
    EXPECT_EQ(titles(two.conversations), (std::vector<std::string>{second_tie, "a"}));
    EXPECT_FALSE(two.next_cursor);
    // Reading again from the start shows b, which the walk by cursor did not return after it had
    // moved.
    EXPECT_EQ(titles(page(std::nullopt, 1).conversations), (std::vector<std::string>{"b"}));

    // A page that ends exactly at the last row says so.
    auto exact = page(std::nullopt, 6);
    EXPECT_EQ(exact.conversations.size(), 6u);
    EXPECT_FALSE(exact.next_cursor);
    // Pins the written form: the key order, the count after the list, and nextCursor written as
    // null when there is no further page. A find result of 0 from rfind with position 0 means the
    // text starts with the given words.
    const std::string text = to_compact_json(quarn_conversation_page_json(page(std::nullopt, 6)));
    EXPECT_EQ(text.rfind("{\"conversations\":[{\"conversationId\":", 0), 0u);
    EXPECT_NE(text.find("],\"conversationCount\":6,\"nextCursor\":null}"), std::string::npos);
}

// Covers both arguments of the page read: cursors that cannot be split into a time and an id, and
// sizes on either side of the allowed range.
TEST_F(QuarnConversationPagesTest, RefusesCursorsAndSizesItCannotPageBy) {
    conversation("only", "2026-01-01T00:00:00.000Z");
    // A cursor is a time, a separator and an id. These have no separator, or nothing on one or
    // both sides of it.
    for (const std::string cursor : {"", "|", "no-separator", "|id", "time|"})
        EXPECT_EQ(list_quarn_conversation_page(store, cursor, 10).error(), "Quarn conversation cursor is invalid")
            << cursor;
    // 0 and 201 are the nearest refused values on each side; 200 itself is accepted below.
    for (std::int64_t size : {0, -1, 201})
        EXPECT_EQ(list_quarn_conversation_page(store, std::nullopt, size).error(),
                  "Quarn conversation page size must be between 1 and 200")
            << size;
    EXPECT_TRUE(list_quarn_conversation_page(store, std::nullopt, 200));
    // A cursor past every row is an empty last page, not an error; an id may hold the separator.
    EXPECT_TRUE(page("9999|a|b", 10).conversations.size() == 1u);
    // Times compare as text. "9999" sorts above "2026-..." and so the one row still follows that
    // cursor, while "0000" sorts below it and nothing follows.
    auto past = page("0000|0", 10);
    EXPECT_TRUE(past.conversations.empty());
    EXPECT_FALSE(past.next_cursor);
}

// The preview is checked through the list, the single record and the page, which have to agree on
// which message is the last.
TEST_F(QuarnConversationPagesTest, TheLastMessageIsTheHighestProviderOrderOrElseTheLatestRow) {
    // Accepting the run stores its first words as a message, so the conversation holds three
    // messages once both say calls are done.
    const QuarnRun run = accept_run("last-message", "first words");
    say(run, "second words");
    const QuarnMessage third = say(run, "third words");
    // Legacy rows without a provider order count only when no message has one.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_messages SET provider_order = NULL WHERE message_id = ?1",
                                     third.message_id));
    // The third message is the newest row but has lost its order, so the second, the highest that
    // still has one, gives the preview.
    auto listed = list_quarn_conversations(store);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().last_message_preview, "second words");
    auto record = read_quarn_conversation_record(store, run.conversation_id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->last_message_preview, "second words");

    // Now no message of the conversation has an order, and the choice falls back to the newest
    // row, the third.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_messages SET provider_order = NULL WHERE conversation_id = ?1",
                                     run.conversation_id));
    record = read_quarn_conversation_record(store, run.conversation_id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->last_message_preview, "third words");
    EXPECT_EQ(page(std::nullopt, 5).conversations.front().last_message_preview, "third words");
    // An unknown id is an error and not an empty record.
    EXPECT_EQ(read_quarn_conversation_record(store, "quarn.conversation.missing").error(),
              "Unable to load Quarn conversation: Query returned no rows");
}

TEST_F(QuarnConversationPagesTest, TheSnapshotCarriesTheNewestTwentyWithItsKeysUnchanged) {
    // Days start at 10 so that each has two digits and the times sort as text in the order of i,
    // with c24 the newest.
    for (int i = 0; i < 25; ++i) conversation("c" + std::to_string(i), "2026-01-" + std::to_string(10 + i) + "T00:00:00.000Z");
    auto snapshot = build_quarn_runtime_snapshot(store);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // Of 25 conversations the five oldest, c0 to c4, are left out: c24 down to c5 makes 20.
    ASSERT_EQ(snapshot->conversations.size(), 20u);
    EXPECT_EQ(snapshot->conversations.front().title, "c24");
    EXPECT_EQ(snapshot->conversations.back().title, "c5");
    const auto written = quarn_runtime_snapshot_json(*snapshot);
    std::vector<std::string> keys;
    // The keys are collected in the order they are written, so a renamed, added or moved key fails
    // here as well as a lost one.
    for (const auto& item : written.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"identity", "settings", "provider", "conversations", "recentRuns",
                                              "toolRegistry", "toolPermissions", "pendingApprovals", "mcpServers",
                                              "skills", "receipts", "updatedAt"}));
}

// Two runs share a conversation and a third lives in another one. Rows of the third run in any
// list of the view would show that a query is not limited to the conversation.
TEST_F(QuarnConversationPagesTest, TheViewGathersOnlyItsOwnRunsRowsInTheirOrders) {
    const QuarnRun first = accept_run("view-a");
    const QuarnRun second = accept("view-b", "again", first.conversation_id).run();
    const QuarnRun elsewhere = accept_run("view-other", "other conversation");
    // Iterations are started from the highest number down, and the second run's before the
    // first's. An ascending result therefore has to come from sorting and not from the order of
    // insertion.
    for (const auto& [run, count] : {std::pair{second, 2}, std::pair{first, 3}, std::pair{elsewhere, 1}})
        for (int i = count; i >= 1; --i) ASSERT_TRUE(start_quarn_run_iteration(store, run.run_id, i));
    ASSERT_TRUE(create_quarn_tool_call_for_testing(store, second.run_id, "call.b", "memory.read", json::object(), 1));
    ASSERT_TRUE(create_quarn_tool_call_for_testing(store, elsewhere.run_id, "call.x", "memory.read", json::object(),
                                                   1));

    auto view = read_quarn_conversation_view(store, first.conversation_id);
    ASSERT_TRUE(view) << view.error();
    std::vector<std::string> runs;
    for (const auto& run : view->runs) runs.push_back(run.run_id);
    std::vector<std::pair<std::string, std::int64_t>> iterations;
    for (const auto& iteration : view->iterations) iterations.emplace_back(iteration.run_id, iteration.iteration);
    // Built from the run order the view itself returned: within each run the iterations ascend, 1
    // to 3 for the first and 1 to 2 for the second.
    std::vector<std::pair<std::string, std::int64_t>> expected;
    for (const auto& run_id : runs)
        for (std::int64_t i = 1; i <= (run_id == first.run_id ? 3 : 2); ++i) expected.emplace_back(run_id, i);
    EXPECT_EQ(iterations, expected);
    ASSERT_EQ(view->tool_calls.size(), 1u);
    EXPECT_EQ(view->tool_calls.front().run_id, second.run_id);
    for (const auto& receipt : view->receipts) EXPECT_NE(receipt.run_id, elsewhere.run_id);
    // The loop above would also pass on an empty list; this count shows that the conversation's
    // receipts were gathered.
    EXPECT_EQ(view->receipts.size(), 2u);
    // The view has a direct text writer beside its JSON form, and the two must agree byte for
    // byte.
    EXPECT_EQ(quarn_conversation_view_text(*view), quarn_conversation_view_json(*view).dump());

    // A conversation without runs reads with empty lists.
    const auto quiet = conversation("quiet", "2026-01-01T00:00:00.000Z");
    auto empty = read_quarn_conversation_view(store, quiet);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->runs.empty() && empty->iterations.empty() && empty->messages.empty() &&
                empty->tool_calls.empty() && empty->receipts.empty());
}

// The cursor is the id of the last message already seen, and reading continues after it. Messages
// of two runs in one conversation are interleaved, so a read by conversation instead of by run
// would show.
TEST_F(QuarnConversationPagesTest, RunProgressGivesTheRunsNewMessagesABoundedPageAtATime) {
    const QuarnRun first = accept_run("progress-a", "question one");
    const QuarnRun second = accept("progress-b", "question two", first.conversation_id).run();
    std::vector<std::string> said;
    // Even steps go to the first run and odd ones to the second.
    for (int i = 0; i < kQuarnRunProgressMessageLimit + 5; ++i)
        said.push_back(say(i % 2 ? second : first, "step " + std::to_string(i)).message_id);
    const QuarnMessage other = say(second, "the other run");

    auto start = read_quarn_run_progress(store, first.run_id, std::nullopt);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->run.run_id, first.run_id);
    // The run's own steps only, the even ones; the user message belongs to no run.
    const std::size_t own = (kQuarnRunProgressMessageLimit + 5 + 1) / 2;
    ASSERT_EQ(start->messages.size(), own);
    EXPECT_FALSE(start->has_more_messages);
    EXPECT_EQ(start->messages.front().content, "step 0");
    for (const auto& message : start->messages) EXPECT_EQ(message.run_id, first.run_id);

    // The cursor message itself is not repeated: after index 10 the 11 messages from 0 to 10 are
    // gone and index 11 comes first.
    auto after = read_quarn_run_progress(store, first.run_id, start->messages[10].message_id);
    ASSERT_TRUE(after) << after.error();
    ASSERT_EQ(after->messages.size(), start->messages.size() - 11);
    EXPECT_EQ(after->messages.front().message_id, start->messages[11].message_id);
    auto at_end = read_quarn_run_progress(store, first.run_id, start->messages.back().message_id);
    ASSERT_TRUE(at_end) << at_end.error();
    EXPECT_TRUE(at_end->messages.empty());

    // The cursor names a real message of the same conversation, but of the second run, and is
    // refused instead of being taken as a position.
    EXPECT_EQ(read_quarn_run_progress(store, first.run_id, other.message_id).error(),
              "Quarn run progress cursor is not a message of this run");
    EXPECT_EQ(read_quarn_run_progress(store, "quarn.run.missing", std::nullopt).error().rfind("Unable to load Quarn run: ", 0),
              0u);

    // More than a page: the rest follows from the last message given.
    for (int i = 0; i < kQuarnRunProgressMessageLimit; ++i) say(first, "more " + std::to_string(i));
    // The run now has its earlier steps and a full limit of new ones, so the first page is filled
    // and more remain.
    auto full = read_quarn_run_progress(store, first.run_id, std::nullopt);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->messages.size(), static_cast<std::size_t>(kQuarnRunProgressMessageLimit));
    EXPECT_TRUE(full->has_more_messages);
    auto rest = read_quarn_run_progress(store, first.run_id, full->messages.back().message_id);
    ASSERT_TRUE(rest) << rest.error();
    // Together the two pages hold as many messages as the run has, so none was dropped or given
    // twice at the border.
    EXPECT_EQ(full->messages.size() + rest->messages.size(), start->messages.size() + kQuarnRunProgressMessageLimit);
    EXPECT_FALSE(rest->has_more_messages);
    EXPECT_EQ(rest->messages.back().content, "more " + std::to_string(kQuarnRunProgressMessageLimit - 1));

    const std::string text = to_compact_json(quarn_run_progress_json(*rest));
    EXPECT_EQ(text.rfind("{\"run\":{\"runId\":", 0), 0u);
    EXPECT_NE(text.find("],\"hasMoreMessages\":false}"), std::string::npos);
    (void)said;
}

using QuarnConversationPageCommandsTest = testing::QuarnCommandFixture;

// The command layer takes a context and raw arguments where the tests above pass a store. It
// shares the size rule and adds trimming and the account check.
TEST_F(QuarnConversationPageCommandsTest, CommandsTrimTheirIdsCheckTheSizeAndNeedTheAccount) {
    auto turn = quarn::read_quarn_runtime_snapshot(context);
    ASSERT_TRUE(turn) << turn.error();
    // The turn is accepted directly on the workspace's store, and the commands then have to find
    // it through their own context.
    auto store = workspace.open();
    auto accepted = accept_quarn_turn(store, {"hello", std::nullopt, "request.pages.1", std::nullopt});
    ASSERT_TRUE(accepted) << accepted.error();
    const std::string run_id = accepted->run().run_id;

    // Without a size the command uses a default of its own, and the single conversation fits in
    // it.
    auto first = quarn::list_quarn_conversations(context, std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->conversation_count, 1);
    EXPECT_EQ(first->conversations.size(), 1u);
    for (std::uint64_t size : {0u, 201u})
        EXPECT_EQ(quarn::list_quarn_conversations(context, std::nullopt, size).error(),
                  "Quarn conversation page size must be between 1 and 200");
    // The padded id still finds the run. The blank cursor counts as none; taken literally it would
    // be refused as no message of this run.
    auto progress = quarn::read_quarn_run_progress(context, "  " + run_id + "\n", std::string("   "));
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->run.run_id, run_id);
    EXPECT_EQ(progress->run.status, "queued");

    // The same calls that succeeded above are now denied, so the refusal comes from the account
    // and not from the arguments.
    sign_out();
    EXPECT_EQ(quarn::list_quarn_conversations(context, std::nullopt, 10).error().rfind("account_authority_denied", 0), 0u);
    EXPECT_EQ(quarn::read_quarn_run_progress(context, run_id, std::nullopt).error().rfind("account_authority_denied", 0),
              0u);
}

}  // namespace
}  // namespace orvel
