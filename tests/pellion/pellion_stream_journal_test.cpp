/*
 * Drives the checkpoint that saves a running turn's progress and then recovers the same session
 * from its journal. A long session is built in memory and copied, and a few streamed pieces are
 * checkpointed against the live one. After each checkpoint the journal file is read to see which
 * lines were added. At the end the journal is replayed onto the copy, which must then match the
 * live session in its events and its sequence number.
 */
#include "pellion/turns/pellion_stream_journal.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_state_file.h"
#include "pellion/pellion_test_files.h"
#include "pellion/pellion_turn_fixture.h"

namespace orvel {
namespace {

using nlohmann::json;

// Expects a complete JSON value on each line; a blank or half-written line makes the parse throw
// and fails the test.
std::vector<json> journal_lines(const std::filesystem::path& journal) {
    std::vector<json> lines;
    std::istringstream in(testing::read_file(journal));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The message id is fixed, so successive pieces belong to one message and a later piece takes the
// place of the earlier one.
json streamed(std::string text, bool streaming = true) {
    return {{"kind", "assistant_text"}, {"messageId", "msg-new"}, {"text", std::move(text)}, {"streaming", streaming}};
}

// A session of a thousand finished turns answering a new one: each checkpoint journals what it
// added and nothing of the history, and the journal replayed onto the stored session reads as the
// live one.
TEST(PellionStreamJournal, ACheckpointJournalsWhatItAddedAndReplaysToTheLiveSession) {
    testing::TempFolder root;
    auto memory = std::make_shared<MemoryCommandState>();
    memory->active_account_id = 42;
    auto runtime = create_pellion_runtime(root.path() / "workspace", memory).value();
    auto record = testing::pellion_turn_session("ses-1", "account.42", root.path().string());
    // Adds three events per turn, 3000 in all, so a checkpoint that journaled the history would
    // stand out at once in the line counts.
    for (int turn = 0; turn < 1000; ++turn) {
        const auto id = std::to_string(turn);
        ASSERT_TRUE(append_pellion_session_event(record, {{"kind", "user_message"}, {"text", "question " + id}}));
        ASSERT_TRUE(append_pellion_session_event(record, {{"kind", "assistant_text"}, {"messageId", "msg-" + id},
                                                          {"text", "answer " + id}, {"streaming", false}}));
        ASSERT_TRUE(append_pellion_session_event(record, {{"kind", "turn_done"}, {"outcome", "ok"}}));
    }
    ASSERT_TRUE(append_pellion_session_event(record, {{"kind", "user_message"}, {"text", "the new question"}}));
    // Copied before the first checkpoint. It gives the sequence number that new lines must exceed,
    // and it is what the journal is replayed onto at the end.
    const auto stored = record;
    runtime->store.sessions["ses-1"] = record;
    const auto journal = pellion_stream_journal_path(runtime->paths.runtime_folder, "ses-1");
    std::filesystem::create_directories(journal.parent_path());

    struct Case {
        const char* name;
        std::vector<json> items;
        std::optional<std::string> native_id;
        std::vector<std::string> journaled;  // the texts the checkpoint adds to the journal
    };
    const std::vector<Case> cases = {
        {"the first piece", {streamed("Hel")}, "native-1", {"Hel"}},
        {"the next piece replaces it", {streamed("Hello")}, std::nullopt, {"Hello"}},
        {"only a native id", {}, "native-2", {}},
        {"a piece and the finished text in one line", {streamed("Hello, w"), streamed("Hello, world", false)},
         std::nullopt, {"Hello, world"}},
    };
    // Lines seen so far, so each case checks just the ones it added.
    std::size_t lines = 0;
    for (const auto& c : cases) {
        ParsedRuntimeLine parsed;
        parsed.items = c.items;
        parsed.native_id = c.native_id;
        checkpoint_pellion_turn_progress(*runtime, "account.42", 0, "ses-1", PellionRuntimeKind::claude_code, parsed);
        // The file may not exist yet, which counts as no lines. A checkpoint with only a native id
        // adds none, and one with two pieces of the same message adds a single line with the final
        // text.
        const auto written = std::filesystem::exists(journal) ? journal_lines(journal) : std::vector<json>{};
        ASSERT_EQ(written.size(), lines + c.journaled.size()) << c.name;
        for (std::size_t k = 0; k < c.journaled.size(); ++k) {
            EXPECT_EQ(written[lines + k]["text"], c.journaled[k]) << c.name;
            EXPECT_EQ(written[lines + k]["sessionId"], "ses-1") << c.name;
            EXPECT_GT(written[lines + k]["seq"].get<std::uint64_t>(), stored.next_seq) << c.name;
        }
        lines = written.size();
    }
    const auto& live = runtime->store.sessions.at("ses-1");
    EXPECT_EQ(live.native_sessions.at("claude-code"), "native-2");
    // All the pieces share one message id, so the session gains a single event, not one per
    // checkpoint.
    ASSERT_EQ(live.events.size(), stored.events.size() + 1);
    EXPECT_EQ(live.events.back()["text"], "Hello, world");
    EXPECT_EQ(live.events.back()["streaming"], false);

    // Starts from the state before the checkpoints, as after a stop in which the journal reached
    // the disk and the later events did not reach the state.
    PellionStore replayed;
    replayed.sessions["ses-1"] = stored;
    ASSERT_TRUE(recover_pellion_stream_journal(runtime->paths.runtime_folder, replayed));
    EXPECT_EQ(replayed.sessions.at("ses-1").events, live.events);
    // The sequence number has to advance with the events, or the next event added after a recovery
    // would reuse a number already taken.
    EXPECT_EQ(replayed.sessions.at("ses-1").next_seq, live.next_seq);
}

}  // namespace
}  // namespace orvel
