/*
 * Runs the whole agent loop against the scripted provider and checks how a run ends: its status,
 * exit reason, final text, events and counters. A test accepts a run, adjusts its stored settings
 * or columns where needed, queues one answer for each expected provider call and then starts the
 * loop. An unexpected extra call finds the script empty and gets an error, and it is still
 * recorded in the requests. The cases cover finished runs, cut-off and empty answers, the
 * iteration and time limits, promised actions and provider errors.
 */
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "quarn/quarn_run_fixture.h"
#include "quarn/runtime/quarn_run_loop.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_run_counters.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::calls_reply;
using testing::last_message_text;
using testing::text_reply;
using testing::tool_call;
using QuarnRunLoopTest = testing::QuarnRunFixture;

// A failed turn and a turn without an assistant message both give an empty text, so the tests
// assert the turn itself first.
std::string run_loop_final_text(const Result<QuarnTurnResult>& turn) {
    if (!turn || !turn->assistant_message) return "";
    return turn->assistant_message->content;
}

// Starting the loop on such a run must return its stored state and change nothing.
TEST_F(QuarnRunLoopTest, RunThatAlreadyEndedOrPausedMakesNoCallNoEventAndNoWrite) {
    for (const char* status : {"completed", "failed", "cancelled", "requires_action"}) {
        auto run = accept_run(std::string("terminal-") + status);
        set_status(run.run_id, status);
        // Counts the receipts of the whole table, taken after the status change, so whatever the
        // loop adds would show.
        const auto receipts = rows("SELECT COUNT(*) FROM quarn_receipts");
        // A write that touches the run row would move this time, even if the status stayed the
        // same.
        const auto updated = reread(run.run_id).updated_at;
        auto turn = run_quarn_agent_loop(context, run.run_id);
        ASSERT_TRUE(turn) << turn.error();
        EXPECT_EQ(turn->run.status, status);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts"), receipts) << status;
        EXPECT_EQ(reread(run.run_id).updated_at, updated) << status;
    }
    EXPECT_TRUE(provider.requests.empty());
    EXPECT_TRUE(event_lines().empty());
}

TEST_F(QuarnRunLoopTest, FinalAnswerCompletesTheRunWithStreamedEvents) {
    auto run = accept_run("plain");
    // The reply has spaces around it and the fragments do not: the stored answer is trimmed, while
    // the token events carry the fragments exactly as they arrived.
    provider.answers.push_back({text_reply("  Hello there.  "), {{std::chrono::milliseconds(80), "Hello"},
                                                               {std::chrono::milliseconds(10), " there."}}});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "completed");
    EXPECT_EQ(run_loop_final_text(turn), "Hello there.");
    const std::string id = run.run_id;
    // Since the text was streamed, no assistant_draft event follows; the resumed run further down
    // shows the case where one does.
    EXPECT_EQ(event_lines(), (std::vector<std::string>{
                                 R"({"type":"iteration_started","runId":")" + id + R"(","n":1})",
                                 R"({"type":"status","runId":")" + id + R"(","phase":"provider"})",
                                 R"({"type":"token","runId":")" + id + R"(","delta":"Hello"})",
                                 R"({"type":"token","runId":")" + id + R"(","delta":" there."})",
                                 R"({"type":"status","runId":")" + id + R"(","phase":"finalizing"})",
                             }));
    // One provider request with the offered test tools, the user's message last.
    ASSERT_EQ(provider.requests.size(), 1u);
    // The write tool is among the three: needing approval does not keep a tool from being offered.
    EXPECT_EQ(provider.requests[0].tool_definitions.size(), 3u);
    EXPECT_EQ(provider.requests[0].messages.back().role, "user");
    EXPECT_EQ(reread(run.run_id).iteration_count, 1);
}

// A final answer its provider stopped at the length limit is a part: the run does not complete on
// it, and the part is kept marked, so the next request carries it as cut off.
TEST_F(QuarnRunLoopTest, AnAnswerStoppedAtItsLengthLimitFailsTheRunAndIsKeptMarked) {
    auto run = accept_run("plain");
    auto part = text_reply("The first half of the");
    // Only the end reason tells this part from a finished answer; with the default it would
    // complete the run like the test above.
    part.reply.end = quarn::ProviderReplyEnd::length;
    provider.answers.push_back({part, {}});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code, "provider_reply_cut_off");
    auto kept = list_quarn_conversation_messages(*context.store, turn->conversation_id);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_FALSE(kept->empty());
    EXPECT_EQ(kept->back().role, "assistant");
    // The marker is added to the stored content itself, after a blank line.
    EXPECT_EQ(kept->back().content, "The first half of the\n\n[This reply was cut off before its end.]");
    // The receipts must not claim a completed turn for an answer that was kept only in part.
    for (const auto& receipt : turn->receipts) EXPECT_NE(receipt.summary, "Quarn turn completed");
}

// At the limit, the loop asks once more without tools, so the user gets a summary. The run
// completes whatever this last call returns, even an error.
TEST_F(QuarnRunLoopTest, IterationLimitLeadsToOneToolLessFinalCall) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: the final call fails
        std::string expected;
    };
    // The limit sentence goes in front of an answer that lacks it and is not repeated in one that
    // has it. Blank text and an error get different fixed sentences, since there is no usable
    // answer to put behind the notice.
    const Case cases[] = {
        {"prefixed", "Here is what I found.", "I reached the configured 2-iteration limit.\n\nHere is what I found."},
        {"already-noted", " I reached the configured 2-iteration limit. Bye ",
         "I reached the configured 2-iteration limit. Bye"},
        {"blank", "   ",
         "I reached the configured 2-iteration limit. I did not run the remaining tool work, and I am not claiming it "
         "completed."},
        {"failed", std::nullopt,
         "I reached the configured 2-iteration limit. The durable tool receipts remain available for review."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = accept_run(std::string("limit-") + c.name);
        change_run_settings(run.run_id, [](QuarnRuntimeSettings& s) { s.iteration_limit = 2; });
        // The first iteration asks for a tool, the second for another; then the limit holds.
        provider.requests.clear();
        // Both iterations are spent on reads, so neither ends in a final answer and the limit of 2
        // is reached.
        provider.answers.push_back({calls_reply({tool_call("c1", "fs.read", {{"path", "a"}})})});
        provider.answers.push_back({calls_reply({tool_call("c2", "fs.read", {{"path", "b"}})})});
        if (c.answer) {
            auto reply = text_reply(*c.answer);
            // A tool call in the final reply has to be ignored. If it were followed, a fourth
            // request would show up in the count below.
            reply.reply.tool_calls.push_back(tool_call("dropped", "fs.read", {{"path", "c"}}));
            provider.answers.push_back({reply});
        } else {
            provider.answers.push_back({fail("provider down")});
        }
        auto turn = run_quarn_agent_loop(context, run.run_id);
        ASSERT_TRUE(turn) << turn.error();
        EXPECT_EQ(turn->run.status, "completed");
        EXPECT_EQ(run_loop_final_text(turn), c.expected);
        EXPECT_EQ(turn->run.exit_reason.value_or(""), "max_iterations_reached(2)");
        ASSERT_EQ(provider.requests.size(), 3u);
        EXPECT_TRUE(provider.requests[2].tool_definitions.empty());
        // rfind with position 0 tests for a prefix without searching the rest of the text.
        EXPECT_EQ(last_message_text(provider.requests[2]).rfind("Quarn native forced-final phase\n", 0), 0u);
        auto run_after = reread(run.run_id);
        EXPECT_EQ(run_after.iteration_count, 2);
        // The final call counts as a provider call but not as an iteration: 2 iterations plus 1
        // final call make 3 calls.
        EXPECT_EQ(run_after.provider_call_count, 3);
        // The final call leaves no iteration row either.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_run_iterations WHERE run_id = '" + run.run_id + "'"), 2);
    }
}

// A run resumed with its iterations used up must not get a fresh allowance.
TEST_F(QuarnRunLoopTest, ResumedRunAtItsLimitGoesStraightToTheFinalCall) {
    auto run = accept_run("resumed-at-limit");
    change_run_settings(run.run_id, [](QuarnRuntimeSettings& s) { s.iteration_limit = 3; });
    // Sets the counter equal to the limit, so not even one more iteration may start.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET iteration_count = 3 WHERE run_id = ?1", run.run_id));
    provider.answers.push_back({text_reply("Summary.")});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    // The stored text starts with the limit notice, while the draft event checked below carries
    // just the provider's own words.
    EXPECT_EQ(run_loop_final_text(turn), "I reached the configured 3-iteration limit.\n\nSummary.");
    EXPECT_EQ(turn->run.exit_reason.value_or(""), "max_iterations_reached(3)");
    // Nothing streamed, so the dispatch sends the whole text once as a draft.
    EXPECT_EQ(event_lines(),
              (std::vector<std::string>{R"({"type":"status","runId":")" + run.run_id + R"(","phase":"finalizing"})",
                                        R"({"type":"assistant_draft","runId":")" + run.run_id +
                                            R"(","text":"Summary."})"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_run_iterations"), 0);
}

TEST_F(QuarnRunLoopTest, WallClockCountsFromTheStoredStartTime) {
    // Started 7000 s ago with a 7200 s limit: times out once this invocation has run 200 s.
    auto run = accept_run("wall-clock");
    // The fixture's utc clock stands still, so the time used before this invocation is exactly
    // 7000 s.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET started_at = ?1 WHERE run_id = ?2",
                                     format_rfc3339_utc_millis(utc - std::chrono::seconds(7000)), run.run_id));
    // After this answer the run has used 7000 + 199 = 7199 s, one second under the limit, so the
    // tool call is carried out and the loop goes on.
    provider.answers.push_back({calls_reply({tool_call("c1", "fs.read", {{"path", "a"}})}), {},
                                [this] { mono += std::chrono::seconds(199); }});
    // One more second makes 7200 s. Reaching the limit already counts as a timeout, so the answer
    // is discarded although it arrived.
    provider.answers.push_back({text_reply("late answer"), {}, [this] { mono += std::chrono::seconds(1); }});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code.value_or(""), "run_timeout");
    EXPECT_EQ(turn->run.exit_reason.value_or(""), "timeout(7200s)");
    EXPECT_FALSE(turn->assistant_message);
    // The iteration of the late answer was finished before the run failed.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_run_iterations WHERE status = 'completed'"), 2);
    auto receipts = list_quarn_run_receipts(store, run.run_id);
    ASSERT_TRUE(receipts) << receipts.error();
    const auto receipt = std::find_if(receipts->begin(), receipts->end(),
                                      [](const auto& r) { return r.summary == "Quarn run timed out"; });
    // Stops the test before the iterator is read below, as there would be no receipt behind it.
    ASSERT_NE(receipt, receipts->end());
    // The raw string needs its own delimiter x, because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(to_compact_json(receipt->proof), R"x({"duration":"7200s","exitReason":"timeout(7200s)"})x");

    // A start time that does not parse, or lies in the future, gives no offset.
    for (const auto& started : {std::string("yesterday"), format_rfc3339_utc_millis(utc + std::chrono::hours(5))}) {
        // The start text becomes part of the name, so the two runs are accepted under different
        // names.
        auto other = accept_run("wall-clock-" + started);
        ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET started_at = ?1 WHERE run_id = ?2", started,
                                         other.run_id));
        // 7199 s stay under the limit only if the offset is zero; even one second carried over
        // would time the run out. The clock keeps its earlier advances, so the loop has to measure
        // from the start of its own invocation.
        provider.answers.push_back({text_reply("on time"), {}, [this] { mono += std::chrono::seconds(7199); }});
        auto finished = run_quarn_agent_loop(context, other.run_id);
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(finished->run.status, "completed") << started;
    }
}

// An answer that merely announces an action gets one further request asking for it. What comes
// back is final, even if it promises again.
TEST_F(QuarnRunLoopTest, PromiseOfAnActionContinuesOnceOnly) {
    struct Case {
        const char* name;
        // Each entry is a reply or an error, queued in this order; the count after it says how
        // many requests the loop may make.
        std::vector<Result<quarn::StreamedChatReply>> answers;
        std::size_t requests;
        std::string final_text;
    };
    // The wording is matched without regard to case. The typographic apostrophe is not matched, so
    // that answer is final after one request. If the continuation fails, the first text is kept
    // and the run still completes.
    const std::vector<Case> cases = {
        {"capitals", {text_reply("LET ME CHECK the logs."), text_reply("The logs are clean.")}, 2,
         "The logs are clean."},
        {"typographic apostrophe", {text_reply("I\u2019ll check that.")}, 1, "I\u2019ll check that."},
        {"second promise is final", {text_reply("I'll look now."), text_reply("I will search again.")}, 2,
         "I will search again."},
        {"failed continuation keeps the promise", {text_reply("i will verify it"), fail("network down")}, 2,
         "i will verify it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The spaces around the message must be gone when the continuation instruction quotes it
        // further down.
        auto run = accept_run(std::string("promise-") + c.name, "  please check the logs  ");
        provider.requests.clear();
        for (const auto& answer : c.answers) provider.answers.push_back({answer});
        auto turn = run_quarn_agent_loop(context, run.run_id);
        ASSERT_TRUE(turn) << turn.error();
        EXPECT_EQ(turn->run.status, "completed");
        EXPECT_EQ(run_loop_final_text(turn), c.final_text);
        ASSERT_EQ(provider.requests.size(), c.requests);
        if (c.requests == 2) {
            // The instruction is the last message of the second request and quotes both the user's
            // message and the unfinished answer.
            const std::string instruction = last_message_text(provider.requests[1]);
            EXPECT_EQ(instruction.rfind("Quarn native unfulfilled-action continuation\n", 0), 0u);
            EXPECT_NE(instruction.find("Current user message:\nplease check the logs\n\nPrior assistant working prose "
                                       "(not final):\n"),
                      std::string::npos);
        }
    }
    // The phrase is found inside a longer word too: "let me checkout" contains "let me check".
    EXPECT_TRUE(contains_unfulfilled_promise("we should let me checkout"));
    EXPECT_FALSE(contains_unfulfilled_promise("I shall check"));
}

// The continuation is meant for a run that has not called a tool yet. A stored call from an
// earlier invocation counts, so the decision cannot rest on what this invocation has seen.
TEST_F(QuarnRunLoopTest, RunWithEarlierToolCallsGetsNoContinuation) {
    // Paused for approval and resumed in a new invocation: the stored call counts as prior.
    auto second = accept_run("prior-calls");
    // Writing needs approval, so the loop stages the call and pauses instead of executing it.
    provider.answers.push_back({calls_reply({tool_call("c1", "fs.write", {{"path", "a"}, {"content", "x"}})})});
    auto paused = run_quarn_agent_loop(context, second.run_id);
    ASSERT_TRUE(paused) << paused.error();
    ASSERT_EQ(paused->run.status, "requires_action");
    // Puts the run back in the queue by hand, so the loop accepts it again; the staged call stays
    // stored.
    set_status(second.run_id, "queued");
    provider.answers.push_back({text_reply("I'll check again later.")});
    auto resumed = run_quarn_agent_loop(context, second.run_id);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(run_loop_final_text(resumed), "I'll check again later.");
    // One request per invocation. The text alone would prove little, because a continuation that
    // finds the script empty fails and keeps the same promise; the extra request would still be
    // counted.
    EXPECT_EQ(provider.requests.size(), 2u);
}

// A provider error ends the run as failed, but the turn itself is returned normally, with the
// reason stored in the run.
TEST_F(QuarnRunLoopTest, ProviderFailureFailsTheRunWithARedactedExitReason) {
    auto run = accept_run("provider-failure");
    // The error text contains something shaped like a bearer token, which must not reach the
    // stored exit reason.
    provider.answers.push_back({fail("upstream said 500 for Bearer abcdefghijklmnopqrstuvwxyz0123456789")});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code.value_or(""), "provider_request_failed");
    const std::string reason = turn->run.exit_reason.value_or("");
    // The readable start of the message is kept, so the reason stays useful after the token is
    // removed.
    EXPECT_EQ(reason.rfind("provider_error(upstream said 500", 0), 0u) << reason;
    EXPECT_EQ(reason.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << reason;
}

TEST_F(QuarnRunLoopTest, EmptyAnswerFailsTheRun) {
    auto run = accept_run("empty");
    // Only white space, which is empty once trimmed. In a normal iteration this fails the run,
    // whereas the final call at the iteration limit replaces blank text with a fixed sentence.
    provider.answers.push_back({text_reply(" \n\t ")});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code.value_or(""), "empty_provider_response");
    // There is no provider message to quote here, so the error code itself stands inside the
    // parentheses.
    EXPECT_EQ(turn->run.exit_reason.value_or(""), "provider_error(empty_provider_response)");
}

}  // namespace
}  // namespace orvel
