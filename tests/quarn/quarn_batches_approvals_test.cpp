/*
 * Exercises a Quarn store through a real database, covering how a provider reply with tool calls
 * is written as one batch and how an approval staged by that batch is later claimed, approved,
 * rejected or ended by recovery. The cases share one two-call reply and its matching batch, and
 * the approval cases start from stage(), which leaves a run in requires_action with a pending
 * approval. From there an approval is claimed before its effect runs and approved afterwards.
 * Refused operations are checked twice, by their error and by what the tables still hold. Error
 * texts are compared whole, so rewording one in the store breaks a test here.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/sha256.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_tool_batches.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel {
namespace {

using nlohmann::json;

// The reply sets no text, which is why the assistant message stored for it has empty content and
// the providerContentWasNull mark. The second call carries a nested object with an integer in it,
// so that a difference below the top level of the arguments can be tested.
quarn::ProviderChatReply quarn_reply_with_calls() {
    quarn::ProviderChatReply reply;
    reply.model = "gpt";
    reply.response_id = "resp-1";
    // Each braced list of pairs with a string first becomes a JSON object, so the first call's
    // arguments are {"query":"x","limit":1}.
    reply.tool_calls = {{"call-a", "memory.read", {{"query", "x"}, {"limit", 1}}},
                        {"call-b", "file.write", {{"path", "a.txt"}, {"nested", {{"n", 1}}}}}};
    reply.usage = {{"prompt_tokens", 3}};
    return reply;
}

// Gives each call of the reply its outcome, in the reply's order: the first completed, the second
// blocked and waiting for approval. The reply must have at least two calls, as both are indexed
// without a check.
std::vector<QuarnExecutedToolCall> quarn_batch_for(const quarn::ProviderChatReply& reply) {
    std::vector<QuarnExecutedToolCall> batch;
    // The result is a string with quotes inside it, so that its stored form shows whether it was
    // encoded as JSON or written raw.
    batch.push_back({reply.tool_calls[0], "completed", "Read memory", std::nullopt, json{{"records", 0}},
                     json("plain \"text\""), json{{"ok", true}}, std::nullopt});
    // The last field is the approval preview. Its argumentHash is taken from the very arguments of
    // this call, and approving compares it with the stored ones, so a batch whose arguments are
    // edited afterwards needs a new hash.
    batch.push_back({reply.tool_calls[1], "blocked", "Write held", std::nullopt, nullptr, json{{"held", true}},
                     json{{"held", true}},
                     json{{"argumentHash", sha256_hex_of_json_value(reply.tool_calls[1].arguments)}}});
    return batch;
}

class QuarnBatchTest : public testing::QuarnStoreFixture {
protected:
    // Folds four row counts and the status of the runs into one string, so a single comparison
    // shows a row added or removed, or a run that changed status. Edits inside other rows do not
    // show. At least one run must exist: with none, group_concat yields NULL and so does the whole
    // concatenation.
    std::string table_counts() {
        return testing::text(store.connection,
                             "SELECT (SELECT COUNT(*) FROM quarn_messages) || '/' || (SELECT COUNT(*) FROM "
                             "quarn_tool_calls) || '/' || (SELECT COUNT(*) FROM quarn_receipts) || '/' || (SELECT "
                             "COUNT(*) FROM quarn_tool_approvals) || '/' || (SELECT group_concat(status) FROM quarn_runs)");
    }

    // A running run whose reply staged an approval for its second call.
    std::pair<QuarnRun, QuarnToolApproval> stage(std::string_view request_id) {
        const QuarnRun run = accept_run(request_id);
        EXPECT_TRUE(claim_quarn_run_for_dispatch(store, run.run_id));
        const auto reply = quarn_reply_with_calls();
        // Passing requires_action leaves the run waiting for the user, the state that the approval
        // functions expect.
        auto persisted = persist_quarn_tool_call_batch(store, run.run_id, reply, quarn_batch_for(reply), 1, "requires_action",
                                                       std::nullopt, std::nullopt);
        EXPECT_TRUE(persisted) << persisted.error();
        auto pending = list_pending_quarn_approvals(store);
        EXPECT_TRUE(pending) << pending.error();
        // The pending list covers the whole store, so the approval is picked by its run. Tests
        // that stage several runs in one store depend on this.
        for (const auto& approval : pending.value_or(std::vector<QuarnToolApproval>{}))
            if (approval.run_id == run.run_id) return {run, approval};
        // ADD_FAILURE records the failure but does not leave the function, and there is no
        // sensible pair to return, so the process is stopped here.
        ADD_FAILURE() << "no approval staged";
        std::abort();
    }
};

// The comparison is stricter than the == of nlohmann::json, which treats 1 and 1.0 as equal.
// Signed and unsigned integers of the same value still match, because the parser's choice between
// them says nothing about the value.
TEST(QuarnJsonEquality, IntegersNeverEqualFloats) {
    EXPECT_TRUE(quarn_json_values_equal(json(1), json(1u)));
    EXPECT_FALSE(quarn_json_values_equal(json(1), json(1.0)));
    EXPECT_TRUE(quarn_json_values_equal(json(1.5), json(1.5)));
    // NaN is unequal to itself, inside JSON as in plain floating point.
    EXPECT_FALSE(quarn_json_values_equal(json(std::nan("")), json(std::nan(""))));
    // The integer and float rule has to hold at depth too: here only the second array element
    // differs, 2 against 2.0.
    EXPECT_FALSE(quarn_json_values_equal(json{{"a", {1, 2}}}, json{{"a", {1, 2.0}}}));
    EXPECT_TRUE(quarn_json_values_equal(json{{"a", {1, "x"}}, {"b", nullptr}}, json{{"b", nullptr}, {"a", {1, "x"}}}));
    EXPECT_FALSE(quarn_json_values_equal(json{{"a", 1}}, json{{"a", 1}, {"b", 1}}));
    // Converting -1 to an unsigned 64-bit integer gives exactly 18446744073709551615, so a
    // comparison that merely casts one side would call these two equal.
    EXPECT_FALSE(quarn_json_values_equal(json(-1), json(18446744073709551615ull)));
}

// Each variant differs from the reply in one way: a missing call, a changed order, a nested
// argument, a name. All of them must be refused with the same error.
TEST_F(QuarnBatchTest, ABatchThatDiffersFromTheReplyIsRefusedWithNothingWritten) {
    const QuarnRun run = accept_run("batch-mismatch");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, run.run_id));
    const auto reply = quarn_reply_with_calls();
    const std::string before = table_counts();
    std::vector<std::vector<QuarnExecutedToolCall>> variants;
    auto fewer = quarn_batch_for(reply);
    fewer.pop_back();
    variants.push_back(fewer);
    auto swapped = quarn_batch_for(reply);
    // Both calls are still present, so this is refused only if calls are matched by position and
    // not as a set.
    std::swap(swapped[0], swapped[1]);
    variants.push_back(swapped);
    auto nested = quarn_batch_for(reply);
    // Turns the nested 1 into 1.0, a change that the == of nlohmann::json would miss.
    nested[1].call.arguments["nested"]["n"] = 1.0;
    variants.push_back(nested);
    auto renamed = quarn_batch_for(reply);
    // Differs by the case of one letter, so names have to match exactly.
    renamed[0].call.name = "memory.Read";
    variants.push_back(renamed);
    for (const auto& batch : variants) {
        EXPECT_EQ(persist_quarn_tool_call_batch(store, run.run_id, reply, batch, 1, "running", std::nullopt,
                                                std::nullopt)
                      .error(),
                  "Quarn refused to persist an incomplete provider tool-call batch");
        // Checked after every variant, which also shows that the next one starts from the same
        // state of the same run.
        EXPECT_EQ(table_counts(), before);
    }
}

TEST_F(QuarnBatchTest, AFailureAtTheLastMessageLeavesNothingOfTheBatch) {
    const QuarnRun run = accept_run("batch-fault");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, run.run_id));
    const std::string before = table_counts();
    // The trigger lets the first tool message in and aborts the second, when the assistant message
    // and one result are already written. RAISE(ABORT) undoes only the failing statement, so the
    // counts below can match only if the batch rolls back its earlier writes itself. It counts
    // tool messages in the whole table, so none may exist beforehand.
    ASSERT_TRUE(store.connection.execute(
        "CREATE TEMP TRIGGER fail_second_tool_message BEFORE INSERT ON main.quarn_messages "
        "WHEN NEW.role = 'tool' AND (SELECT COUNT(*) FROM main.quarn_messages WHERE role = 'tool') >= 1 "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
    const auto reply = quarn_reply_with_calls();
    auto persisted = persist_quarn_tool_call_batch(store, run.run_id, reply, quarn_batch_for(reply), 1, "requires_action",
                                                   std::nullopt, std::nullopt);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error(), "Unable to store Quarn message: injected failure");
    EXPECT_EQ(table_counts(), before);
    ASSERT_TRUE(store.connection.execute("DROP TRIGGER fail_second_tool_message"));
}

TEST_F(QuarnBatchTest, BatchWritesMessagesCallsReceiptsAndStopsTheRun) {
    auto [run, approval] = stage("batch-ok");
    EXPECT_TRUE(approval.approval_id.starts_with("quarn.approval."));
    EXPECT_EQ(approval.status, "pending");
    auto turn = read_quarn_run_latest_assistant_message(store, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "requires_action");
    EXPECT_EQ(turn->run.provider_response_id, "resp-1");
    // The assistant message that carries the calls is stored, as the list below shows, but it is
    // not reported as the run's answer while the run waits.
    EXPECT_FALSE(turn->assistant_message);
    auto messages = list_quarn_conversation_messages(store, run.conversation_id);
    ASSERT_TRUE(messages) << messages.error();
    // One message was there before the batch; the batch adds the assistant message and one tool
    // message for each of the two calls.
    ASSERT_EQ(messages->size(), 4u);
    EXPECT_EQ((*messages)[1].content, "");
    EXPECT_EQ((*messages)[1].metadata["providerContentWasNull"], true);
    // A string result is stored as JSON text, with its outer quotes and escapes: plain "text"
    // becomes "plain \"text\"".
    EXPECT_EQ((*messages)[2].content, R"("plain \"text\"")");
    EXPECT_EQ((*messages)[3].content, R"({"held":true})");
    std::vector<std::string> summaries;
    for (const auto& receipt : turn->receipts) summaries.push_back(receipt.kind + "/" + receipt.status);
    // The sequence follows the run's life: queued, sent to the provider, one receipt per call in
    // batch order, the response received, and the stop for approval.
    EXPECT_EQ(summaries, (std::vector<std::string>{"run/queued", "provider/running", "tool/completed", "tool/blocked",
                                                   "provider/provider_response_received", "run/requires_action"}));
    // The run was stopped without an error code, and the proof says so with an explicit null
    // instead of leaving the key out.
    EXPECT_EQ(to_compact_json(turn->receipts.back().proof), R"({"code":null})");

    // A reply without calls or text handed to the batch write fails at the assistant message.
    const QuarnRun other = accept_run("batch-empty");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, other.run_id));
    quarn::ProviderChatReply empty;
    empty.model = "gpt";
    EXPECT_EQ(persist_quarn_tool_call_batch(store, other.run_id, empty, {}, 1, "running", std::nullopt, std::nullopt)
                  .error(),
              "Quarn message is required");
}

// The loop's history takes in what a batch wrote instead of reading it back:
// it must hold what a fresh load reads, and the next extension adds nothing.
TEST_F(QuarnBatchTest, ABatchJoinsTheRunsLoadedHistoryAsAFreshLoadReadsIt) {
    const QuarnRun run = accept_run("batch-history");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, run.run_id));
    // Starts empty, so the first extension loads what the conversation holds before the batch.
    QuarnRunHistory history;
    ASSERT_TRUE(extend_quarn_run_history(store, run, history));
    // Messages are compared as compact JSON, which covers every field that quarn_message_json
    // writes and gives readable text when a comparison fails.
    auto forms = [](const std::vector<QuarnMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& message : messages) out.push_back(to_compact_json(quarn_message_json(message)));
        return out;
    };
    auto fresh_forms = [&]() -> std::vector<std::string> {
        auto fresh = load_quarn_run_history(store, run);
        EXPECT_TRUE(fresh) << fresh.error();
        return forms(fresh.value_or(std::vector<QuarnMessage>{}));
    };
    const auto reply = quarn_reply_with_calls();
    auto persisted = persist_quarn_tool_call_batch(store, run.run_id, reply, quarn_batch_for(reply), 1, "running",
                                                   std::nullopt, std::nullopt, &history);
    ASSERT_TRUE(persisted) << persisted.error();
    // The earlier message plus the three of the batch, present without another read of the store.
    EXPECT_EQ(history.messages.size(), 4u);
    EXPECT_EQ(forms(history.messages), fresh_forms());
    // The extension must continue after the messages taken in from the batch; starting from the
    // old position would add those three a second time.
    ASSERT_TRUE(extend_quarn_run_history(store, run, history));
    EXPECT_EQ(history.messages.size(), 4u);

    // A history loaded for another run takes nothing; the run's own reads the
    // batch it was not handed at its next extension.
    QuarnRunHistory other_run{"quarn.run.other", 0, std::nullopt, std::nullopt, {}};
    // The same reply is written again as a further batch, and the history passed along belongs to
    // a different run id, so it has to stay empty.
    persisted = persist_quarn_tool_call_batch(store, run.run_id, reply, quarn_batch_for(reply), 2, "running",
                                              std::nullopt, std::nullopt, &other_run);
    ASSERT_TRUE(persisted) << persisted.error();
    EXPECT_TRUE(other_run.messages.empty());
    ASSERT_TRUE(extend_quarn_run_history(store, run, history));
    // The four messages held so far plus the three of the second batch, which only now reach this
    // history.
    EXPECT_EQ(history.messages.size(), 7u);
    EXPECT_EQ(forms(history.messages), fresh_forms());
}

TEST_F(QuarnBatchTest, FinalAnswerCompletesTheRun) {
    const QuarnRun run = accept_run("final");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, run.run_id));
    quarn::ProviderChatReply reply;
    reply.model = "gpt";
    reply.text = "answer";
    // A reply without tool calls takes this path instead of the batch write, and it ends the run
    // instead of stopping it for an action.
    auto turn = record_quarn_provider_response(store, run.run_id, reply, "answer");
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "completed");
    EXPECT_EQ(turn->run.exit_reason, "completed");
    ASSERT_TRUE(turn->assistant_message);
    EXPECT_EQ(turn->assistant_message->content, "answer");
    // Receipts of one millisecond come in id order, so the completion is looked up, not taken last.
    auto completed = std::ranges::find(turn->receipts, std::string("Quarn turn completed"), &QuarnReceiptRecord::summary);
    ASSERT_NE(completed, turn->receipts.end());
    // The completion receipt names the message it stands for, so the two can be matched later.
    EXPECT_EQ(completed->proof["assistantMessageId"], turn->assistant_message->message_id);
}

using QuarnApprovalTest = QuarnBatchTest;

// Runs on the batch fixture under its own suite name, which is how stage() is available here.
// Follows one approval from claim to requeued run and then checks that it cannot be decided a
// second time.
TEST_F(QuarnApprovalTest, ApproveRecordsTheEffectAndRequeuesTheRun) {
    auto [run, approval] = stage("approve");
    // The claim is kept in a variable until the test ends. Once nobody holds a claim, recovery may
    // treat its approval as abandoned, so it must outlive the approval call.
    auto claim = claim_quarn_tool_approval(store, approval.approval_id);
    ASSERT_TRUE(claim) << claim.error();
    auto requeued = approve_quarn_tool_approval(
        store, approval.approval_id, {"Wrote a.txt", json{{"bytes", 3}}, json("written"), json{{"path", "a.txt"}}});
    ASSERT_TRUE(requeued) << requeued.error();
    // The run goes back to the queue so that it can continue with the result; what marked it as
    // stopped, its finish time and error code, has to be cleared.
    EXPECT_EQ(requeued->status, "queued");
    EXPECT_FALSE(requeued->finished_at);
    EXPECT_FALSE(requeued->error_code);
    auto call = read_quarn_tool_call(store, approval.tool_call_id);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, "completed");
    EXPECT_EQ(call->output, (json{{"bytes", 3}}));
    auto messages = list_quarn_conversation_messages(store, run.conversation_id);
    ASSERT_TRUE(messages);
    // The conversation ended with the held result {"held":true}; after approval it ends with the
    // result of the effect, tied to the same provider call.
    const auto& result = messages->back();
    EXPECT_EQ(result.content, R"("written")");
    // The metadata is compared as a whole, so an extra key fails as well as a missing one.
    EXPECT_EQ(result.metadata, (json{{"providerToolCallId", "call-b"},
                                     {"toolCallId", approval.tool_call_id},
                                     {"resultStatus", "completed"}}));
    // The plain columns hold only their blank values for every message, although the content was
    // read back above: message text must not reach the database unsealed.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_messages WHERE content <> '' OR metadata_json <> '{}'"), 0);
    EXPECT_EQ(read_quarn_tool_approval(store, approval.approval_id)->status, "approved");
    // The pending check comes before the effect is looked at, so an empty effect is enough to get
    // this refusal.
    EXPECT_EQ(approve_quarn_tool_approval(store, approval.approval_id, {}).error(),
              "Quarn tool approval is no longer pending");
    EXPECT_EQ(reject_quarn_tool_approval(store, approval.approval_id).error(),
              "Quarn tool approval is no longer pending");
}

// Changes one stored fact behind the back of a staged approval, then approves it. Each change has
// to be noticed at that moment, and the approval has to stay pending.
TEST_F(QuarnApprovalTest, ApproveRechecksEverythingAndRollsBack) {
    struct Case {
        std::string sql;  // run with ?1 = approval id, ?2 = run id, ?3 = tool call id
        std::string error;
    };
    // The comparisons between two different ids are always true. They only bring the remaining
    // parameters into each statement, so that all four can be run with the same three bound
    // values.
    const Case cases[] = {
        {"UPDATE quarn_runs SET status = 'queued' WHERE run_id = ?2 AND ?1 <> ?3",
         "Quarn approval run is not waiting for an action"},
        {"UPDATE quarn_tool_calls SET status = 'failed' WHERE tool_call_id = ?3 AND ?1 <> ?2",
         "Quarn approval no longer matches the staged tool call"},
        {"UPDATE quarn_tool_approvals SET tool_id = 'other' WHERE approval_id = ?1 AND ?2 <> ?3",
         "Quarn approval no longer matches the staged tool call"},
        {"UPDATE quarn_messages SET run_id = NULL WHERE role = 'tool' AND run_id = ?2 AND ?1 <> ?3",
         "Quarn approval has no matching provider tool result"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case stages a run of its own, under request ids recheck-0 to recheck-3, so the
        // damage done by one does not reach the next.
        auto [run, approval] = stage("recheck-" + std::to_string(index++));
        ASSERT_TRUE(store.connection.run(c.sql, approval.approval_id, run.run_id, approval.tool_call_id));
        EXPECT_EQ(approve_quarn_tool_approval(store, approval.approval_id, {"s", json(1), json(1), json(1)}).error(),
                  c.error);
        EXPECT_EQ(read_quarn_tool_approval(store, approval.approval_id)->status, "pending");
        // Compared with "completed" and not with "blocked", because the second case has itself set
        // the call to failed.
        EXPECT_NE(read_quarn_tool_call(store, approval.tool_call_id)->status, "completed");
    }
}

TEST_F(QuarnApprovalTest, ArgumentHashMustMatchByteForByte) {
    auto [run, approval] = stage("hash");
    const auto reply = quarn_reply_with_calls();
    const std::string hash = sha256_hex_of_json_value(reply.tool_calls[1].arguments);
    std::string upper = hash;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        json preview;
        std::string error;
    };
    // A hash that is not a string, like the number 5, counts as no hash at all. The right digest
    // in capital letters counts as changed arguments, which a comparison that ignores case would
    // let through.
    const Case cases[] = {
        {json{{"other", 1}}, "Quarn approval preview has no argument hash"},
        {json{{"argumentHash", 5}}, "Quarn approval preview has no argument hash"},
        {json{{"argumentHash", upper}}, "Quarn approval arguments changed after preview"},
    };
    for (const auto& c : cases) {
        // The preview is sealed with the store's own cipher for this approval and field, so that
        // it can be opened again and the refusal comes from the hash check, not from unsealing.
        auto sealed = seal_quarn_payload_text(store.cipher(), store.owner_account_ref, "toolApproval",
                                              approval.approval_id, "preview", to_compact_json(c.preview));
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(store.connection.run("UPDATE quarn_tool_approvals SET preview_ciphertext = ?1 WHERE approval_id = ?2",
                                         *sealed, approval.approval_id));
        // Every refusal leaves the approval pending, which is why the loop can reuse it with
        // another preview.
        EXPECT_EQ(approve_quarn_tool_approval(store, approval.approval_id, {}).error(), c.error);
    }
}

// Rejection ends the run as failed but does not touch the call, which never ran and so keeps its
// blocked status.
TEST_F(QuarnApprovalTest, RejectFailsTheRunAndLeavesTheCallBlocked) {
    auto [run, approval] = stage("reject");
    auto turn = reject_quarn_tool_approval(store, approval.approval_id);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->run.status, "failed");
    EXPECT_EQ(turn->run.error_code, "tool_approval_rejected");
    EXPECT_EQ(turn->run.error_message, "The user rejected the staged tool effect");
    EXPECT_EQ(turn->run.exit_reason, "approval_abandoned");
    EXPECT_TRUE(turn->run.finished_at);
    EXPECT_EQ(read_quarn_tool_call(store, approval.tool_call_id)->status, "blocked");

    // A run that has already moved on can no longer be rejected, and the refused attempt must
    // leave the approval pending.
    auto [other_run, other] = stage("reject-late");
    set_status(other_run.run_id, "running");
    EXPECT_EQ(reject_quarn_tool_approval(store, other.approval_id).error(), "Quarn approval run is no longer resumable");
    EXPECT_EQ(read_quarn_tool_approval(store, other.approval_id)->status, "pending");
    // The run is in fact running at this point, yet running is not accepted as an outcome for
    // resolving an approval.
    EXPECT_EQ(resolve_quarn_approval_run(store, other_run.run_id, "running", std::nullopt, std::nullopt).error(),
              "Quarn approval resolution status is invalid");
}

// After a retry the held run has a successor. Claiming is refused as well as approving, so the old
// effect is stopped before it could start and not only when it is recorded.
TEST_F(QuarnApprovalTest, ARetriedHeldRunCanNoLongerBeApproved) {
    auto [run, approval] = stage("superseded");
    auto retry = retry_quarn_run_checked(store, run.run_id);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(approve_quarn_tool_approval(store, approval.approval_id, {}).error(),
              "Quarn approval run was superseded by a retry");
    EXPECT_EQ(claim_quarn_tool_approval(store, approval.approval_id).error(),
              "Quarn approval run was superseded by a retry");
}

TEST_F(QuarnApprovalTest, TwoOverlappingApprovalsRunTheEffectOnce) {
    auto [run, approval] = stage("overlap");
    // A second store on the same workspace gives each thread its own, so the two meet only in the
    // database.
    auto second_store = workspace.open();
    QuarnStore* stores[2] = {&store, &second_store};
    std::atomic<int> effects{0};
    std::atomic<int> approved{0};
    // Both threads spin on this flag until they have been started, so that their claims come close
    // together.
    std::atomic<bool> go{false};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            while (!go.load()) std::this_thread::yield();
            auto claim = claim_quarn_tool_approval(*stores[i], approval.approval_id);
            // The thread that loses stops here, before the effect. It may lose because the
            // approval is being resolved or because it is already resolved; the counts below are
            // the same either way.
            if (!claim) return;
            ++effects;
            // Keeps the claim open for a while after the effect, so that the other thread's
            // attempt is likely to fall between claim and approval.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (approve_quarn_tool_approval(*stores[i], approval.approval_id, {"s", json(1), json(1), json(1)}))
                ++approved;
        });
    go = true;
    // The threads use the locals above by reference, so both must end before the counters are read
    // and before those locals go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(effects.load(), 1);
    EXPECT_EQ(approved.load(), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE kind = 'approval'"), 1);
}

// The claim is in the database: once nobody in this process holds it (its process
// gone), recovery ends the run as interrupted, since the effect may have run, and
// the approval is never asked again; the approval, the call and the call's result
// in the conversation say what the receipt says. A held claim and an unclaimed
// approval wait.
TEST_F(QuarnApprovalTest, AClaimNobodyHoldsEndsItsRunAsInterruptedWhileOthersWait) {
    auto [unclaimed_run, unclaimed] = stage("unclaimed");
    auto [gone_run, gone] = stage("gone");
    auto [held_run, held] = stage("held");
    // The returned claim is a temporary that is destroyed at the end of this statement. That
    // leaves the claim recorded in the database with no holder, as after the end of its process.
    ASSERT_TRUE(claim_quarn_tool_approval(store, gone.approval_id));
    // This claim stays in a variable, so it counts as held throughout the loop below.
    auto holder = claim_quarn_tool_approval(store, held.approval_id);
    ASSERT_TRUE(holder) << holder.error();

    // The second pass must find the same state as the first: ending an interrupted run again may
    // not change it or add another receipt.
    for (int open = 0; open < 2; ++open) {
        auto reopened = workspace.open();
        auto ended = read_quarn_run(reopened, gone_run.run_id);
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(ended->status, "failed");
        EXPECT_EQ(ended->error_code, "runtime_interrupted");
        EXPECT_EQ(ended->error_message, "Quarn run was interrupted during its approved tool action, which may have run");
        const std::string interrupted = "Quarn run was interrupted during its approved tool action, which may have run";
        const auto approval = read_quarn_tool_approval(reopened, gone.approval_id);
        // The approval reads approved even though the run failed, because the effect may have
        // taken place and the user must not be asked again.
        EXPECT_EQ(approval->status, "approved");
        EXPECT_TRUE(approval->resolved_at);
        const auto call = read_quarn_tool_call(reopened, gone.tool_call_id);
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(call->status, "failed");
        EXPECT_EQ(call->error_message, interrupted);
        bool result_found = false;
        const auto messages = list_quarn_conversation_messages(reopened, gone_run.conversation_id);
        ASSERT_TRUE(messages) << messages.error();
        for (const auto& message : *messages) {
            // The object check has to come before value(), which throws on JSON that is not an
            // object.
            if (message.role != "tool" || !message.metadata.is_object() ||
                message.metadata.value("toolCallId", json()) != json(gone.tool_call_id))
                continue;
            result_found = true;
            // Nobody knows whether the effect ran, so the result given to the model must not claim
            // that nothing was committed.
            EXPECT_EQ(message.content.find("No effect was committed"), std::string::npos) << message.content;
            EXPECT_NE(message.content.find(interrupted), std::string::npos) << message.content;
            EXPECT_EQ(message.metadata.value("resultStatus", json()), json("failed")) << message.metadata.dump();
        }
        EXPECT_TRUE(result_found);
        // The receipt id is derived from the run id, so recovery arrives at the same id each time
        // it handles this run.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE receipt_id = 'quarn.receipt.interrupted." +
                       sha256_hex(gone_run.run_id) + "' AND tool_call_id = '" + gone.tool_call_id + "'"),
                  1);
        // Counted over the whole store, this also shows that the held and the unclaimed run got no
        // such receipt.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE receipt_id LIKE 'quarn.receipt.interrupted.%'"), 1);
        for (const auto* waiting : {&unclaimed, &held}) {
            EXPECT_EQ(read_quarn_tool_approval(reopened, waiting->approval_id)->status, "pending");
            EXPECT_EQ(read_quarn_run(reopened, waiting->run_id)->status, "requires_action");
        }
    }
    // Asked through the first store, which was open all along, so what recovery wrote through the
    // other one counts here too.
    EXPECT_EQ(claim_quarn_tool_approval(store, gone.approval_id).error(), "Quarn tool approval is no longer pending");
    EXPECT_EQ(reject_quarn_tool_approval(store, gone.approval_id).error(), "Quarn tool approval is no longer pending");
    // A claimed effect may be under way: neither a second claim nor a rejection is taken.
    EXPECT_EQ(claim_quarn_tool_approval(store, held.approval_id).error(),
              "Quarn tool approval is already being resolved");
    EXPECT_EQ(reject_quarn_tool_approval(store, held.approval_id).error(),
              "Quarn tool approval is already being resolved");
    // Given back before its effect started, the approval is the user's to decide again.
    ASSERT_TRUE(release_quarn_tool_approval_claim(store, std::move(*holder)));
    auto rejected = reject_quarn_tool_approval(store, held.approval_id);
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(rejected->run.error_code, "tool_approval_rejected");
    // Two reopenings have passed over this approval, and it can still be claimed as if it had just
    // been staged.
    EXPECT_TRUE(claim_quarn_tool_approval(store, unclaimed.approval_id));
}

}  // namespace
}  // namespace orvel
