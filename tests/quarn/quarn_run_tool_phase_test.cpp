/*
 * Drives run_quarn_agent_loop with scripted provider answers and checks how a batch of tool calls
 * is run, refused, held back or paused. A test accepts a run, usually queues provider answers,
 * sets hooks or stored flags, runs the loop, and then compares the returned run with the stored
 * calls, the events and the requests the provider got. Calls that did not run still have a stored
 * row with an error code, so whole batches are compared in call order. Hooks and answers live on
 * the fixture, so a test with a second run has to reset or replace what the first one set.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/wait_until.h"
#include "quarn/quarn_run_fixture.h"
#include "quarn/runtime/quarn_run_loop.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_receipts.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::calls_reply;
using testing::last_message_text;
using testing::text_reply;
using testing::tool_call;
using QuarnToolPhaseTest = testing::QuarnRunFixture;
using ToolPhaseCall = std::tuple<std::string, std::string, std::string>;

// Seventy calls meet a batch limit of 64: c0 to c63 run, while c64 to c69 are stored as blocked.
// The six that did not run still get a result event and a row, so no emitted call goes unanswered.
TEST_F(QuarnToolPhaseTest, CallsBeyondTheBatchLimitAreTruncatedAndTheNextRequestSaysSo) {
    auto run = accept_run("seventy");
    std::vector<quarn::ProviderToolCall> calls;
    // Every path differs, so no call repeats another and the guards against repetition stay out of
    // this test.
    for (int i = 0; i < 70; ++i)
        calls.push_back(tool_call("c" + std::to_string(i), "fs.read", {{"path", "f" + std::to_string(i)}}));
    provider.answers.push_back({calls_reply(calls)});
    provider.answers.push_back({text_reply("Read 64 files.")});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "completed");
    EXPECT_EQ(events_of(QuarnRunEvent::Kind::tool_call).size(), 70u);
    EXPECT_EQ(events_of(QuarnRunEvent::Kind::tool_result).size(), 70u);
    EXPECT_EQ(executed_count("fs.read"), 64u);
    // Each tuple holds the tool id, the call's status and its error code, which is empty for a
    // call that completed.
    const auto stored = stored_calls(run.run_id);
    ASSERT_EQ(stored.size(), 70u);
    for (std::size_t i = 0; i < 70; ++i)
        EXPECT_EQ(stored[i], (i < 64 ? ToolPhaseCall{"fs.read", "completed", ""}
                                     : ToolPhaseCall{"fs.read", "blocked", "tool_batch_truncated"}))
            << i;
    // One iteration for each provider answer: the batch of 70 and the closing text.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_run_iterations"), 2);
    ASSERT_EQ(provider.requests.size(), 2u);
    EXPECT_EQ(last_message_text(provider.requests[1]),
              "The previous provider message emitted 70 tool calls. Quarn executed the first 64 in order and returned "
              "explicit tool_batch_truncated results for the remainder. Continue from the receipts; do not claim "
              "truncated calls ran.");
    // The truncated calls' results name the guard and reach the provider.
    const auto& messages = provider.requests[1].messages;
    // Searched from the back because the truncation notice follows the tool messages. Results are
    // sent in call order, so the last tool message belongs to c69, a truncated call.
    const auto last_tool = std::find_if(messages.rbegin(), messages.rend(),
                                        [](const auto& m) { return m.role == "tool"; });
    ASSERT_NE(last_tool, messages.rend());
    EXPECT_EQ(json::parse(last_tool->content.value_or("{}")).value("error", ""),
              "This call was truncated by the 64-call per-iteration runaway guard");
}

// Here fs.write needs approval, so c2 is staged and the phase stops there. c1 has already run and
// keeps its result; c3 to c5 are held although reads and listings need no approval, because they
// come after the stop. Only one provider answer is queued, as a paused run must not ask for
// another.
TEST_F(QuarnToolPhaseTest, StagingTheSecondOfFiveCallsHoldsTheRestAndPausesTheRun) {
    auto run = accept_run("stage-two");
    provider.answers.push_back({calls_reply({
        tool_call("c1", "fs.read", {{"path", "a"}}),
        tool_call("c2", "fs.write", {{"path", "notes.md"}, {"content", "hi"}}),
        tool_call("c3", "fs.read", {{"path", "b"}}),
        tool_call("c4", "fs.read", {{"path", "c"}}),
        tool_call("c5", "fs.list", {{"path", "."}}),
    })});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "requires_action");
    EXPECT_EQ(turn->run.error_code.value_or(""), "tool_approval_required");
    // A paused run has not ended: it carries an error code that says what it waits for, but no
    // exit reason yet.
    EXPECT_FALSE(turn->run.exit_reason.has_value());
    EXPECT_EQ(stored_calls(run.run_id), (std::vector<ToolPhaseCall>{{"fs.read", "completed", ""},
                                                           {"fs.write", "blocked", "tool_approval_required"},
                                                           {"fs.read", "blocked", "tool_batch_held"},
                                                           {"fs.read", "blocked", "tool_batch_held"},
                                                           {"fs.list", "blocked", "tool_batch_held"}}));
    // Three of the five calls are fs.read, and only c1 comes before the staged write.
    EXPECT_EQ(executed_count("fs.read"), 1u);
    EXPECT_EQ(executed_count("fs.write"), 0u);
    // Ordering by rowid gives the rows in the order they were inserted, so offset 2 picks c3, the
    // first held call.
    auto held = store.connection.query_scalar<std::string>(
        "SELECT tool_call_id FROM quarn_tool_calls WHERE run_id = ?1 ORDER BY rowid LIMIT 1 OFFSET 2", run.run_id);
    ASSERT_TRUE(held);
    auto held_call = read_quarn_tool_call(store, *held);
    ASSERT_TRUE(held_call);
    EXPECT_EQ(held_call->output.value("error", ""),
              "Held after an earlier tool stopped the phase: Write File is staged for review. No effect was committed.");

    auto approvals = list_pending_quarn_approvals(store);
    ASSERT_TRUE(approvals) << approvals.error();
    ASSERT_EQ(approvals->size(), 1u);
    EXPECT_EQ((*approvals)[0].preview, (json{{"kind", "test_preview"},
                                             {"toolId", "fs.write"},
                                             {"arguments", {{"path", "notes.md"}, {"content", "hi"}}}}));
    // The approval events come before the pause is announced, which is the last event.
    const auto lines = event_lines();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // unsigned number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], R"({"type":"approval_pending","runId":")" + run.run_id +
                                           R"(","approvalId":")" + (*approvals)[0].approval_id + R"("})");
    EXPECT_EQ(lines.back(), R"({"type":"status","runId":")" + run.run_id + R"(","phase":"awaiting_approval"})");
}

// A write that fails once the staging batch is stored: the run is failed before its approval is
// heard of, so an answer given the moment it is announced finds the failed run and stops there.
TEST_F(QuarnToolPhaseTest, AnErrorAfterStagingFailsTheRunBeforeItsApprovalIsAnnounced) {
    auto run = accept_run("stage-then-fail");
    // A TEMP trigger belongs to the connection that created it, so it fires only for writes made
    // through store.connection. It lets the staging rows through and refuses just the step that
    // marks the iteration completed, which places the error between staging and the announcement.
    ASSERT_TRUE(store.connection.run(
        "CREATE TEMP TRIGGER refuse_iteration_end BEFORE UPDATE OF status ON quarn_run_iterations "
        "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END"));
    provider.answers.push_back({calls_reply({tool_call("c1", "fs.write", {{"path", "notes.md"}, {"content", "hi"}})})});
    struct Heard {
        std::string approval_id, status, code, answer_error;
    };
    std::vector<Heard> heard;
    context.event_sink = [this, &heard](const QuarnRunEvent& event) {
        {
            // This sink replaces the one in the context, so it has to go on filling events itself.
            // The inner block releases the mutex before the store is read below.
            std::lock_guard lock(mutex);
            events.push_back(event);
        }
        if (event.kind != QuarnRunEvent::Kind::approval_pending) return;
        // What an answer given at once sees: the run, and the approval's first gate.
        auto now = read_quarn_run(store, event.run_id);
        // A failed ASSERT inside a lambda leaves only the lambda, not the test. The check that
        // heard has one entry catches that case after the run.
        ASSERT_TRUE(now) << now.error();
        // For an approval_pending event the text is the approval id. The claim must be refused
        // because the run is already failed, not because the approval is missing: it is still in
        // the store afterwards.
        auto claim = claim_quarn_tool_approval(store, event.text);
        heard.push_back({event.text, now->status, now->error_code.value_or(""), claim ? "" : claim.error()});
    };

    auto turn = run_quarn_agent_loop(context, run.run_id);
    // The storage error comes back as an error of the loop itself, so there is no turn to inspect
    // and the ended run is read from the store instead.
    ASSERT_FALSE(turn);
    EXPECT_NE(turn.error().find("the disk refused the write"), std::string::npos) << turn.error();

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].status, "failed");
    EXPECT_EQ(heard[0].code, "background_worker_failed");
    EXPECT_EQ(heard[0].answer_error, "Quarn approval run is not waiting for an action");
    // A run that failed must not also be shown as waiting, so the pause status may not appear
    // among the events at all.
    for (const auto& status : events_of(QuarnRunEvent::Kind::status)) EXPECT_NE(status.text, "awaiting_approval");

    // Nothing lost: the failure with its cause, the staged call and its approval stay; nothing ran.
    const auto ended = reread(run.run_id);
    EXPECT_EQ(ended.status, "failed");
    EXPECT_EQ(ended.error_code.value_or(""), "background_worker_failed");
    EXPECT_NE(ended.error_message.value_or("").find("the disk refused the write"), std::string::npos);
    EXPECT_EQ(ended.exit_reason.value_or(""), "provider_error(background_worker_failed)");
    EXPECT_EQ(stored_calls(run.run_id),
              (std::vector<ToolPhaseCall>{{"fs.write", "blocked", "tool_approval_required"}}));
    auto approval = read_quarn_tool_approval(store, heard[0].approval_id);
    ASSERT_TRUE(approval) << approval.error();
    EXPECT_EQ(approval->run_id, run.run_id);
    EXPECT_EQ(executed_count("fs.write"), 0u);
}

// The second answer repeats both calls under new ids with the same arguments. The repeated write
// is blocked as a duplicate effect, while the read runs again. The block does not stop the phase:
// r2 follows w2 and still completes, and the run goes on to its final text.
TEST_F(QuarnToolPhaseTest, RepeatedWriteIsBlockedWhileRepeatedReadRunsAgain) {
    // Registered with allow, the write runs at once. Under the setup used in the staging test it
    // would pause the run before any repeat could happen.
    put_tool("fs.write", "Write File", "builtin", "filesystem.write", "high", false, true, "allow");
    auto run = accept_run("duplicate");
    const json write_args = {{"path", "a.txt"}, {"content", "x"}};
    provider.answers.push_back({calls_reply({tool_call("w1", "fs.write", write_args),
                                             tool_call("r1", "fs.read", {{"path", "a.txt"}})})});
    provider.answers.push_back({calls_reply({tool_call("w2", "fs.write", write_args),
                                             tool_call("r2", "fs.read", {{"path", "a.txt"}})})});
    provider.answers.push_back({text_reply("Written once.")});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "completed");
    EXPECT_EQ(stored_calls(run.run_id), (std::vector<ToolPhaseCall>{{"fs.write", "completed", ""},
                                                           {"fs.read", "completed", ""},
                                                           {"fs.write", "blocked", "duplicate_tool_effect"},
                                                           {"fs.read", "completed", ""}}));
    EXPECT_EQ(executed_count("fs.write"), 1u);
    EXPECT_EQ(executed_count("fs.read"), 2u);
}

// With a limit of three, the same call with the same result is tolerated twice. From the third
// result on, the next request carries an instruction, and the sixth result, twice the limit, fails
// the run.
TEST_F(QuarnToolPhaseTest, NoProgressGuardInstructsAtTheLimitAndStopsAtTwiceIt) {
    auto run = accept_run("no-progress");
    for (int i = 0; i < 6; ++i)
        provider.answers.push_back({calls_reply({tool_call("c" + std::to_string(i), "fs.read", {{"path", "same"}})})});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code.value_or(""), "no_progress_guard");
    EXPECT_EQ(turn->run.exit_reason.value_or(""), "no_progress_guard");
    // Results 3, 4, 5 and 6 are at or over the limit, which gives 4; the first two are not
    // counted.
    EXPECT_EQ(turn->run.no_progress_count, 4);
    ASSERT_EQ(provider.requests.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(last_message_text(provider.requests[i]).find("no-progress"), std::string::npos) << i;
    // Request i is sent after i results, so the number in the text equals the index: requests[3]
    // says 3 times and requests[5] says 5 times. There is no request after the sixth result.
    for (std::size_t i = 3; i < 6; ++i)
        EXPECT_EQ(last_message_text(provider.requests[i]),
                  "Quarn no-progress guard: tool 'fs.read' has repeated with identical arguments and identical results " +
                      std::to_string(i) +
                      " times. Do not issue the same call again. Re-plan with different evidence, different "
                      "arguments, or return an honest final answer.");

    // A changed output restarts the count.
    auto other = accept_run("changing-output");
    int version = 0;
    on_execute = [&](const std::string&, const json&) {};
    context.tools.execute_builtin = [&](const QuarnToolContext&, const std::string&,
                                        const json&) -> Result<BuiltinToolExecution> {
        BuiltinToolExecution execution;
        execution.summary = "read";
        // Integer division yields versions 0, 0, 1, 1 over the four calls. The output repeats once
        // and then changes, so the longest streak is two, below the limit of three, although the
        // arguments stay the same throughout.
        execution.result = {{"ok", true}, {"version", (version++) / 2}};
        execution.output = execution.result;
        return execution;
    };
    // Drops the requests recorded by the first run. Its six answers were all used up, so the ones
    // queued next go to the second run.
    provider.requests.clear();
    for (int i = 0; i < 4; ++i)
        provider.answers.push_back({calls_reply({tool_call("d" + std::to_string(i), "fs.read", {{"path", "same"}})})});
    provider.answers.push_back({text_reply("done")});
    auto changed = run_quarn_agent_loop(context, other.run_id);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->run.status, "completed");
    EXPECT_EQ(changed->run.no_progress_count, 0);
}

// The count starts at 1 and the limit is 3. m1 raises it to 2, so the phase goes on and r1 runs;
// m2 raises it to 3, which reaches the limit, so r2 is held and the run fails. The good call r1 in
// between does not reset the count.
TEST_F(QuarnToolPhaseTest, MalformedArgumentsStopOnlyAtTheRetryLimit) {
    auto run = accept_run("malformed");
    change_run_settings(run.run_id, [](QuarnRuntimeSettings& s) { s.malformed_args_retry_limit = 3; });
    // Sets the stored count before the loop starts, which also shows that the loop continues from
    // the saved value instead of counting from zero.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET malformed_args_count = 1 WHERE run_id = ?1", run.run_id));
    provider.answers.push_back({calls_reply({tool_call("m1", "fs.read", {{"bogus", 1}}),
                                             tool_call("r1", "fs.read", {{"path", "ok"}})})});
    // A value of the wrong type counts as malformed just like the missing path in m1.
    provider.answers.push_back({calls_reply({tool_call("m2", "fs.read", {{"path", 5}}),
                                             tool_call("r2", "fs.read", {{"path", "held"}})})});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code.value_or(""), "malformed_args_retries_exhausted");
    EXPECT_EQ(turn->run.exit_reason.value_or(""), "provider_error(malformed_args_retries_exhausted)");
    EXPECT_EQ(turn->run.malformed_args_count, 3);
    EXPECT_EQ(stored_calls(run.run_id), (std::vector<ToolPhaseCall>{{"fs.read", "failed", "invalid_tool_arguments"},
                                                           {"fs.read", "completed", ""},
                                                           {"fs.read", "failed", "invalid_tool_arguments"},
                                                           {"fs.read", "blocked", "tool_batch_held"}}));
}

// Unlike malformed arguments, which have a retry limit, a tool that fails while running stops the
// phase the first time. The write after it is held before it can even be staged, so its code is
// tool_batch_held and not tool_approval_required.
TEST_F(QuarnToolPhaseTest, FailedToolStopsThePhaseWithItsCode) {
    auto run = accept_run("tool-failure");
    provider.answers.push_back({calls_reply({tool_call("c1", "fs.list", {{"path", "x"}, {"fail", true}}),
                                             tool_call("c2", "fs.write", {{"path", "a"}, {"content", "b"}})})});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.exit_reason.value_or(""), "provider_error(tool_execution_failed)");
    EXPECT_EQ(stored_calls(run.run_id), (std::vector<ToolPhaseCall>{{"fs.list", "failed", "tool_execution_failed"},
                                                           {"fs.write", "blocked", "tool_batch_held"}}));
}

// The change happens while c1 is running. That call is allowed to finish and its result is kept,
// but nothing after it starts. A cancellation marks both remaining calls as held; an authority
// change puts its own code on c2, the call at which it is noticed, and holds only c3.
TEST_F(QuarnToolPhaseTest, CancellationOrAuthorityChangeDuringAToolHoldsTheRest) {
    struct Case {
        const char* name;
        bool cancel;  // otherwise the authority changes
        std::string status, code, exit_reason, second_code;
    };
    const Case cases[] = {
        {"cancel", true, "cancelled", "cancelled", "cancelled", "tool_batch_held"},
        {"authority", false, "failed", "account_authority_changed", "provider_error(account_authority_changed)",
         "account_authority_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = accept_run(std::string("mid-phase-") + c.name);
        bool changed = false;
        // Returning a text means the authority has changed, and nullopt means it still holds. The
        // lambda reads changed by reference, so the hook below can flip the answer in the middle
        // of the phase.
        context.authority_check = [&]() -> std::optional<std::string> {
            if (changed) return std::string("The signed-in account changed");
            return std::nullopt;
        };
        on_execute = [&, run_id = run.run_id](const std::string&, const json&) {
            if (c.cancel) {
                // The flag is written through a second connection, as a request from elsewhere
                // would be, so the loop has to read it from the database again to notice it.
                auto other = workspace.connection();
                ASSERT_TRUE(other.run("UPDATE quarn_runs SET cancellation_requested = 1 WHERE run_id = ?1", run_id));
            } else {
                changed = true;
            }
        };
        provider.answers.push_back({calls_reply({tool_call("c1", "fs.read", {{"path", "a"}}),
                                                 tool_call("c2", "fs.write", {{"path", "b"}, {"content", "c"}}),
                                                 tool_call("c3", "fs.list", {{"path", "."}})})});
        auto turn = run_quarn_agent_loop(context, run.run_id);
        ASSERT_TRUE(turn) << turn.error();
        EXPECT_EQ(turn->run.status, c.status);
        EXPECT_EQ(turn->run.error_code.value_or(""), c.code);
        EXPECT_EQ(turn->run.exit_reason.value_or(""), c.exit_reason);
        const auto stored = stored_calls(run.run_id);
        ASSERT_EQ(stored.size(), 3u);
        EXPECT_EQ(stored[0], (ToolPhaseCall{"fs.read", "completed", ""}));
        EXPECT_EQ(std::get<2>(stored[1]), c.second_code);
        EXPECT_EQ(stored[2], (ToolPhaseCall{"fs.list", "blocked", "tool_batch_held"}));
        EXPECT_EQ(executed_count("fs.write"), 0u);
        // Both hooks hold references to locals of this loop pass, so they are cleared before those
        // locals go out of scope and before the next case starts.
        on_execute = nullptr;
        context.authority_check = nullptr;
    }
}

// Both reasons to stop are present before the loop starts. The run must end as failed with the
// authority code, with no cancellation receipt and no provider request.
TEST_F(QuarnToolPhaseTest, AuthorityChangeWinsOverCancellationAtACheckpoint) {
    auto run = accept_run("both");
    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET cancellation_requested = 1 WHERE run_id = ?1", run.run_id));
    context.authority_check = []() -> std::optional<std::string> { return std::string("account switched"); };
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code.value_or(""), "account_authority_changed");
    EXPECT_EQ(turn->run.exit_reason.value_or(""), "provider_error(account_authority_changed)");
    // The query covers the whole table, not one run, so it has to come before the second run
    // below, which is really cancelled.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE status = 'cancelled'"), 0);
    EXPECT_TRUE(provider.requests.empty());

    // Cancellation alone, seen before the first provider call, names its stage.
    auto cancelled = accept_run("cancel-only");
    // With the authority check gone, the cancellation flag is the only reason left to stop the
    // second run.
    context.authority_check = nullptr;
    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET cancellation_requested = 1 WHERE run_id = ?1",
                                     cancelled.run_id));
    auto ended = run_quarn_agent_loop(context, cancelled.run_id);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->run.status, "cancelled");
    EXPECT_EQ(ended->run.exit_reason.value_or(""), "cancelled");
    auto receipts = list_quarn_run_receipts(store, cancelled.run_id);
    ASSERT_TRUE(receipts);
    // Looked up by its summary, since the run may have other receipts. The stage in the proof
    // tells where the cancellation was seen.
    const auto receipt = std::find_if(receipts->begin(), receipts->end(),
                                      [](const auto& r) { return r.summary == "Quarn turn cancelled"; });
    ASSERT_NE(receipt, receipts->end());
    EXPECT_EQ(receipt->proof, (json{{"stage", "before_provider_dispatch"}}));
}

// With a concurrency of 2, the three calls before the write split into a and b together, then c
// alone. The write w runs by itself, and d follows it. A peak of exactly 2 shows both that calls
// overlap and that three neighbouring ones do not all run at once.
TEST_F(QuarnToolPhaseTest, ConsecutiveReadsRunTogetherInChunks) {
    auto run = accept_run("concurrent");
    change_run_settings(run.run_id, [](QuarnRuntimeSettings& s) { s.tool_concurrency = 2; });
    // Atomic because the hook below runs on several worker threads at the same time.
    std::atomic<int> running{0}, peak{0};
    on_execute = [&](const std::string& tool_id, const json&) {
        // The write is left out of the count; it has no partner to wait for, and only the overlap
        // of reads is measured.
        if (tool_id == "fs.write") return;
        const int now = ++running;
        int seen = peak.load();
        // Raises peak to now unless another worker has already stored a higher value. A failed
        // exchange reloads seen, so the loop ends once the exchange succeeds or seen is no longer
        // below now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        // Holds until the other worker of the chunk runs too: sequential reads never get there.
        testing::wait_until([&] { return peak.load() >= 2; });
        --running;
    };
    // Without the allow setting the write would be staged and the run would pause before d.
    put_tool("fs.write", "Write File", "builtin", "filesystem.write", "high", false, true, "allow");
    provider.answers.push_back({calls_reply({tool_call("a", "fs.read", {{"path", "1"}}),
                                             tool_call("b", "fs.list", {{"path", "2"}}),
                                             tool_call("c", "fs.read", {{"path", "3"}}),
                                             tool_call("w", "fs.write", {{"path", "4"}, {"content", ""}}),
                                             tool_call("d", "fs.read", {{"path", "5"}})})});
    provider.answers.push_back({text_reply("ok")});
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(peak.load(), 2);
    const auto stored = stored_calls(run.run_id);
    ASSERT_EQ(stored.size(), 5u);
    for (const auto& call : stored) EXPECT_EQ(std::get<1>(call), "completed");
    // Results come back in call order whatever order the workers finished in.
    const auto& messages = provider.requests[1].messages;
    std::vector<std::string> paths;
    // The tool output echoes its arguments, so the path shows which call each message answers. The
    // paths 1 to 5 were given in call order, which makes any reordering visible.
    for (const auto& m : messages)
        if (m.role == "tool") paths.push_back(json::parse(m.content.value_or("{}"))["echo"].value("path", ""));
    EXPECT_EQ(paths, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

}  // namespace
}  // namespace orvel
