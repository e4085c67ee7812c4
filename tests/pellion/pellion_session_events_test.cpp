/*
 * Checks how a session's event log numbers, stamps, filters and replaces events, and how model ids
 * map to labels, aliases and runtimes. Events are appended to an in-memory SessionRecord, whose
 * next_seq and events carry over from one append to the next. Reading back works on a plain list
 * of events and a sequence number. Fixed clocks make the expected millisecond stamps exact.
 */
#include "pellion/pellion_session_events.h"

#include <gtest/gtest.h>

#include "pellion/pellion_families.h"

namespace orvel {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

TEST(SessionEventLog, AppendStampsTheNextNumberTheSessionAndTheTime) {
    // The 900 microseconds are cut off, not rounded up, so the stamp ends in 123.
    FixedClock clock(system_clock::time_point(milliseconds(1'700'000'000'123)) + microseconds(900));
    SessionRecord record;
    record.session.id = "ses-1";
    // The caller's seq 99 and sessionId "x" are overwritten by the log's own values.
    ASSERT_TRUE(append_pellion_session_event(record, json{{"kind", "thinking"}, {"seq", 99}, {"sessionId", "x"}}, clock));
    // next_seq holds the number last given out, so after one append it equals that event's seq.
    EXPECT_EQ(record.next_seq, 1u);
    EXPECT_EQ(record.events[0], (json{{"kind", "thinking"}, {"seq", 1}, {"sessionId", "ses-1"}, {"at", 1'700'000'000'123u}}));
    EXPECT_EQ(record.session.updated_at, 1'700'000'000'123u);
    // A refused value must not use up a number.
    EXPECT_EQ(append_pellion_session_event(record, json::array(), clock).error(), "Pellion events are objects");
    EXPECT_EQ(record.next_seq, 1u);
}

TEST(SessionEventLog, EventsAfterANumberNeedAWholeNonNegativeSeq) {
    // Only 1 and 4 count; the negative, fractional, text and absent values are skipped without an
    // error.
    std::vector<json> events = {
        json{{"seq", 1}}, json{{"seq", -1}}, json{{"seq", 2.5}}, json{{"seq", "3"}}, json{{"kind", "x"}}, json{{"seq", 4}}};
    EXPECT_EQ(read_pellion_session_events_after(events, 0).size(), 2u);
    EXPECT_EQ(read_pellion_session_events_after(events, 1), (std::vector<json>{json{{"seq", 4}}}));
    EXPECT_TRUE(read_pellion_session_events_after(events, 4).empty());
}

TEST(SessionEventLog, StreamingItemsOfEarlierTurnsAreKept) {
    SessionRecord record;
    record.session.id = "ses-1";
    auto text = [](std::string t, bool streaming) {
        return json{{"kind", "assistant_text"}, {"text", std::move(t)}, {"messageId", "claude-stream-1"},
                    {"streaming", streaming}};
    };
    ASSERT_TRUE(append_pellion_session_event(record, text("cut off", true)));
    // The user message starts a new turn, which protects "cut off" from replacement although the
    // later answers share its messageId.
    ASSERT_TRUE(append_pellion_session_event(record, json{{"kind", "user_message"}}));
    ASSERT_TRUE(append_pellion_session_event(record, text("a", true)));
    ASSERT_TRUE(append_pellion_session_event(record, json{{"kind", "tool_call"}}));
    ASSERT_TRUE(append_pellion_session_event(record, text("ab", true)));
    ASSERT_EQ(record.events.size(), 4u) << "only the newest streaming form of the answer is kept";
    ASSERT_TRUE(append_pellion_session_event(record, text("abc", false)));
    ASSERT_EQ(record.events.size(), 4u);
    EXPECT_EQ(record.events[0]["text"], "cut off") << "an interrupted answer of an earlier turn stays";
    EXPECT_EQ(record.events[3]["text"], "abc");
    // Numbers are not reused: "a" took 3, "ab" 5 and "abc" 6, so replaced forms leave gaps.
    EXPECT_EQ(record.events[3]["seq"], 6);
}

TEST(ModelTables, LabelsDefaultsAndAliases) {
    EXPECT_EQ(pellion_model_display_label("claude-opus-5"), "Opus 5");
    EXPECT_EQ(pellion_model_display_label("gpt-5.6-luna"), "GPT-5.6 Luna");
    EXPECT_EQ(pellion_model_display_label("claude-opus-4"), "claude-opus-4");
    // A state read without a model runs the default one.
    EXPECT_EQ(PellionStore_from_json(nlohmann::json::object()).value().active_model_id, "claude-fable-5");
    std::map<std::string, AccountModelState> models = {{"account.1", {"grok-4.6", "gpt-5.6-sol"}}};
    EXPECT_EQ(resolve_pellion_session_model(models, "account.1"), (AccountModelState{"grok-4.6", "gpt-5.6-sol"}));
    EXPECT_EQ(resolve_pellion_session_model(models, "account.2"), (AccountModelState{"claude-fable-5", std::nullopt}));
    EXPECT_EQ(pellion_claude_model_alias("claude-opus-5"), "opus");
    EXPECT_EQ(pellion_claude_model_alias("claude-haiku-4-5"), "haiku");
    // An id that merely begins like a known one passes through unchanged.
    EXPECT_EQ(pellion_claude_model_alias("claude-opus-5x"), "claude-opus-5x");
    EXPECT_EQ(pellion_runtime_kind_for_model("Claude-Opus-5"), PellionRuntimeKind::hermes);
    EXPECT_EQ(pellion_runtime_kind_for_model("gpt-5.6-terra"), PellionRuntimeKind::codex);
}

TEST(ModelTables, ClockBeforeTheEpochReadsZero) {
    FixedClock before(system_clock::time_point(-seconds(5)));
    EXPECT_EQ(unix_time_millis_now(before), 0u);
    // This is 2001.999 milliseconds, cut to 2001.
    FixedClock after(system_clock::time_point(seconds(2) + microseconds(1999)));
    EXPECT_EQ(unix_time_millis_now(after), 2001u);
}

}  // namespace
}  // namespace orvel
