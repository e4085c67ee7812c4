#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_run_counters.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::QuarnStoreFixture;

using QuarnTurnTest = QuarnStoreFixture;

TEST_F(QuarnTurnTest, InputLimitsCountTrimmedBytes) {
    struct Case {
        QuarnTurnInput input;
        std::string error;  // empty: accepted
    };
    const std::string two_byte_request = std::string(149, 'r') + "\xC3\xA4";  // 151 bytes, fine
    const Case cases[] = {
        {{" \n\t ", std::nullopt, "r1", std::nullopt}, "Quarn turn content is required"},
        {{"  " + std::string(100000, 'c') + "  ", std::nullopt, "r2", std::nullopt}, ""},
        {{std::string(100001, 'c'), std::nullopt, "r3", std::nullopt}, "Quarn turn content exceeds 100000 characters"},
        {{"c", std::nullopt, std::nullopt, std::nullopt}, "Quarn request id is required for crash-safe execution"},
        {{"c", std::nullopt, "   ", std::nullopt}, "Quarn request id is required for crash-safe execution"},
        {{"c", std::nullopt, std::string(300, 'r'), std::nullopt}, ""},
        {{"c", std::nullopt, std::string(299, 'r') + "\xC3\xA4", std::nullopt}, "Quarn request id exceeds 300 characters"},
        {{"c", std::nullopt, two_byte_request, std::nullopt}, ""},
        {{"c", "quarn.conversation.missing", "r4", std::nullopt}, "Unable to load Quarn conversation: "},
    };
    for (const auto& c : cases) {
        auto accepted = accept_quarn_turn(store, c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(accepted) << accepted.error();
        } else {
            ASSERT_FALSE(accepted) << c.error;
            EXPECT_EQ(accepted.error().substr(0, c.error.size()), c.error);
        }
    }
    // Only the three accepted turns left rows; the stored content is the trimmed text.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_messages"), 3);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs"), 3);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_conversations"), 3);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_messages WHERE content <> '' OR metadata_json <> '{}'"), 0);
}

TEST_F(QuarnTurnTest, RequestIdsReplayTheirTurnAndRefuseOtherInput) {
    auto first = accept(" req-1 ", "  hi there ");
    ASSERT_TRUE(first.must_start());
    const QuarnRun run = first.run();
    EXPECT_EQ(run.conversation_id, "quarn.conversation.request." + sha256_hex("req-1"));
    EXPECT_EQ(run.attempt, 1);
    EXPECT_EQ(run.privacy_policy, "authorized_content_only.v1");
    EXPECT_EQ(run.history_cutoff_message_id, run.requester_message_id);
    EXPECT_FALSE(run.provider);
    auto conversation = read_quarn_conversation_record(store, run.conversation_id);
    ASSERT_TRUE(conversation) << conversation.error();
    EXPECT_EQ(conversation->title, "New Quarn conversation");
    EXPECT_EQ(conversation->last_message_preview, "hi there");

    auto replay = accept("req-1", "hi there");
    ASSERT_TRUE(replay.must_start());
    EXPECT_EQ(replay.run().run_id, run.run_id);

    for (auto input : {QuarnTurnInput{"other", std::nullopt, "req-1", std::nullopt},
                       QuarnTurnInput{"hi there", std::nullopt, "req-1", false},
                       QuarnTurnInput{"hi there", "quarn.conversation.other", "req-1", std::nullopt}})
        EXPECT_EQ(accept_quarn_turn(store, input).error(), "Quarn request id was reused with different turn input");

    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, run.run_id));
    auto existing = accept("req-1", "hi there");
    ASSERT_FALSE(existing.must_start());
    EXPECT_EQ(std::get<QuarnTurnResult>(existing.value).run.status, "running");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_messages"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs"), 1);

    // A turn in the same conversation gets the next provider order.
    accept("req-2", "again", run.conversation_id);
    EXPECT_EQ(testing::text(store.connection, "SELECT group_concat(provider_order) FROM (SELECT provider_order "
                                              "FROM quarn_messages ORDER BY provider_order)"),
              "10,20");
}

TEST_F(QuarnTurnTest, TwoThreadsAcceptingOneRequestIdProduceOneRun) {
    auto second_store = workspace.open();
    std::atomic<bool> go{false};
    Result<AcceptedQuarnTurn> results[2] = {fail(std::string("unset")), fail(std::string("unset"))};
    QuarnStore* stores[2] = {&store, &second_store};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = accept_quarn_turn(*stores[i], {"race", std::nullopt, "race-request", std::nullopt});
        });
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(results[0]->run().run_id, results[1]->run().run_id);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_messages"), 1);
}

using QuarnRunLifecycleTest = QuarnStoreFixture;

TEST_F(QuarnRunLifecycleTest, EveryPairOfTheStateMachine) {
    const char* statuses[] = {"queued", "running", "cancelling", "requires_action", "completed", "failed", "cancelled"};
    const std::set<std::pair<std::string, std::string>> allowed = {
        {"queued", "queued"},        {"queued", "running"},          {"queued", "failed"},
        {"queued", "cancelled"},     {"running", "running"},         {"running", "cancelling"},
        {"running", "requires_action"}, {"running", "completed"},    {"running", "failed"},
        {"running", "cancelled"},    {"cancelling", "failed"},       {"cancelling", "cancelled"},
        {"requires_action", "requires_action"}, {"completed", "completed"}, {"failed", "failed"},
        {"cancelled", "cancelled"}};
    const QuarnRun run = accept_run("matrix");
    for (std::string from : statuses) {
        for (std::string to : statuses) {
            set_status(run.run_id, from);
            auto moved = transition_quarn_run(store, run.run_id, to, std::nullopt, std::nullopt, std::nullopt);
            const bool expected = allowed.contains({from, to});
            EXPECT_EQ(is_quarn_run_transition_allowed(from, to), expected) << from << " -> " << to;
            ASSERT_EQ(moved.has_value(), expected) << from << " -> " << to;
            if (expected) {
                EXPECT_EQ(moved->status, to);
                const bool finished = to == "failed" || to == "cancelled" || to == "completed" ||
                                      to == "requires_action";
                if (finished) { EXPECT_TRUE(moved->finished_at) << to; }
            } else {
                EXPECT_EQ(moved.error(), "Quarn run transition from " + from + " to " + to + " is invalid");
            }
        }
    }
    EXPECT_EQ(transition_quarn_run(store, run.run_id, "Running", std::nullopt, std::nullopt, std::nullopt).error(),
              "Quarn run status is invalid");
}

TEST_F(QuarnRunLifecycleTest, TransitionStampsStartOnceAndReplacesErrors) {
    const QuarnRun run = accept_run("stamps");
    EXPECT_FALSE(run.error_message);
    EXPECT_FALSE(run.exit_reason);
    EXPECT_EQ(run.iteration_count + run.provider_call_count + run.total_tokens, 0);
    auto running = transition_quarn_run(store, run.run_id, "running", std::string("resp-1"), std::string("warn"),
                                        std::string("Authorization: Bearer sk-live-abcdefghijklmnop"));
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(running->started_at);
    EXPECT_EQ(running->error_message->find("sk-live"), std::string::npos);
    auto again = transition_quarn_run(store, run.run_id, "running", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->started_at, running->started_at);
    EXPECT_EQ(again->provider_response_id, "resp-1");
    EXPECT_FALSE(again->error_code);
    EXPECT_FALSE(again->error_message);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs WHERE error_message IS NOT NULL"), 0);

    // With no error before or after, the sealed empty error is kept as it was,
    // and an error given later is sealed again.
    auto sealed_error = [&] {
        return store.connection.query_scalar<std::string>(
            "SELECT error_message_ciphertext FROM quarn_runs WHERE run_id = ?1", run.run_id);
    };
    const auto kept = sealed_error();
    ASSERT_TRUE(kept) << kept.error();
    auto still = transition_quarn_run(store, run.run_id, "running", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(still) << still.error();
    EXPECT_FALSE(still->error_message);
    EXPECT_EQ(sealed_error(), kept);
    auto failed = transition_quarn_run(store, run.run_id, "failed", std::nullopt, std::string("late"),
                                       std::string("late failure"));
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->error_message, "late failure");
    EXPECT_NE(sealed_error(), kept);
}

TEST_F(QuarnRunLifecycleTest, TwoThreadsClaimingOneQueuedRunGiveExactlyOneSuccess) {
    const QuarnRun run = accept_run("claim-race");
    auto second_store = workspace.open();
    std::atomic<bool> go{false};
    Result<QuarnRun> results[2] = {fail(std::string("unset")), fail(std::string("unset"))};
    QuarnStore* stores[2] = {&store, &second_store};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = claim_quarn_run_for_dispatch(*stores[i], run.run_id);
        });
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(int(results[0].has_value()) + int(results[1].has_value()), 1);
    for (const auto& result : results)
        if (!result) {
            EXPECT_EQ(result.error(), "Quarn run is not available for provider dispatch");
        }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE kind = 'provider' AND status = 'running'"), 1);
}

TEST_F(QuarnRunLifecycleTest, CancellationOfQueuedAndRunningRuns) {
    const QuarnRun queued = accept_run("cancel-queued");
    auto cancelled = request_quarn_run_cancellation(store, queued.run_id);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_TRUE(cancelled->cancellation_requested);
    EXPECT_TRUE(cancelled->finished_at);
    EXPECT_EQ(cancelled->exit_reason, "cancelled");
    EXPECT_EQ(claim_quarn_run_for_dispatch(store, queued.run_id).error(),
              "Quarn run is not available for provider dispatch");

    const QuarnRun running = accept_run("cancel-running");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, running.run_id));
    for (int i = 0; i < 2; ++i) {
        auto cancelling = request_quarn_run_cancellation(store, running.run_id);
        ASSERT_TRUE(cancelling) << cancelling.error();
        EXPECT_EQ(cancelling->status, "cancelling");
        EXPECT_FALSE(cancelling->finished_at);
    }
    auto receipts = list_quarn_run_receipts(store, running.run_id);
    ASSERT_TRUE(receipts);
    EXPECT_EQ(std::count_if(receipts->begin(), receipts->end(),
                            [](const auto& r) { return r.summary == "Quarn cancellation requested"; }),
              2);
    for (std::string terminal : {"requires_action", "completed", "failed"}) {
        set_status(running.run_id, terminal);
        const auto before = rows("SELECT COUNT(*) FROM quarn_receipts");
        auto unchanged = request_quarn_run_cancellation(store, running.run_id);
        ASSERT_TRUE(unchanged);
        EXPECT_EQ(unchanged->status, terminal);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts"), before);
    }
}

TEST_F(QuarnRunLifecycleTest, FailRedactsAndRefusesACompletedRun) {
    const QuarnRun run = accept_run("fail");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, run.run_id));
    auto failed = fail_quarn_run(store, run.run_id, "http_401", "key sk-proj-abcdefghijklmnopqrstuv rejected");
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->run.status, "failed");
    EXPECT_EQ(failed->run.exit_reason, "provider_error(http_401)");
    EXPECT_EQ(failed->run.error_message->find("sk-proj"), std::string::npos);
    // Receipts of one millisecond come in id order: look the failure up.
    EXPECT_NE(std::ranges::find(failed->receipts, std::string("Quarn turn failed"), &QuarnReceiptRecord::summary),
              failed->receipts.end());

    const QuarnRun done = accept_run("done");
    set_status(done.run_id, "completed");
    const auto receipts = rows("SELECT COUNT(*) FROM quarn_receipts");
    EXPECT_EQ(fail_quarn_run(store, done.run_id, "x", "y").error(),
              "Quarn run transition from completed to failed is invalid");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts"), receipts);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs WHERE exit_reason IS NOT NULL AND run_id = '" + done.run_id + "'"),
              0);
}

TEST_F(QuarnRunLifecycleTest, RetriesFormAChainAndAreNotQueuedTwice) {
    const QuarnRun first = accept_run("retry");
    EXPECT_EQ(retry_quarn_run_checked(store, first.run_id).error(),
              "Only failed, interrupted, or approval-gated Quarn runs may be retried");
    set_status(first.run_id, "failed");

    QuarnRuntimeSettings changed;
    changed.model = "changed/model";
    changed.iteration_limit = 7;
    ASSERT_TRUE(update_quarn_runtime_settings_row(store, changed));

    auto retry = retry_quarn_run_checked(store, first.run_id);
    ASSERT_TRUE(retry) << retry.error();
    ASSERT_TRUE(retry->must_start());
    const QuarnRun second = retry->run();
    EXPECT_EQ(second.attempt, 2);
    EXPECT_EQ(second.retry_of_run_id, first.run_id);
    EXPECT_EQ(second.model, first.model);  // the snapshot, not the new settings
    auto settings = read_quarn_run_settings(store, second.run_id);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->iteration_limit, 7);
    EXPECT_EQ(read_quarn_run_settings(store, first.run_id)->iteration_limit, 200);

    const auto receipts = rows("SELECT COUNT(*) FROM quarn_receipts");
    auto repeated = retry_quarn_run_checked(store, first.run_id);
    ASSERT_TRUE(repeated && repeated->must_start());
    EXPECT_EQ(repeated->run().run_id, second.run_id);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts"), receipts);

    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, second.run_id));
    auto started = retry_quarn_run_checked(store, first.run_id);
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->must_start());

    set_status(second.run_id, "cancelled");
    auto third = retry_quarn_run_checked(store, second.run_id);
    ASSERT_TRUE(third && third->must_start());
    EXPECT_EQ(third->run().attempt, 3);
    EXPECT_EQ(third->run().retry_of_run_id, second.run_id);

    // A replayed request answers with the newest attempt.
    auto replay = accept("retry", "hello");
    EXPECT_EQ(replay.run().run_id, third->run().run_id);

    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET privacy_policy = 'legacy.unsnapshotted.v1' WHERE run_id = ?1",
                                     third->run().run_id));
    set_status(third->run().run_id, "failed");
    EXPECT_EQ(retry_quarn_run_checked(store, third->run().run_id).error(),
              "Legacy Quarn run has no retry-safe execution snapshot");
}

TEST_F(QuarnRunLifecycleTest, RetryRechecksItsSourceInsideTheTransaction) {
    const QuarnRun first = accept_run("stale-retry");
    set_status(first.run_id, "requires_action");
    auto run = read_quarn_run(store, first.run_id);
    ASSERT_TRUE(run);
    QuarnRetrySource source{first.run_id, {}};
    source.snapshot.conversation_id = run->conversation_id;
    source.snapshot.requester_message_id = run->requester_message_id;
    source.snapshot.provider_method = run->provider_method;
    source.snapshot.model = run->model;
    source.snapshot.privacy_policy = run->privacy_policy;
    source.snapshot.history_cutoff_message_id = run->history_cutoff_message_id;
    // The run was requeued (by an approval) after the caller's check.
    set_status(first.run_id, "queued");
    EXPECT_EQ(queue_quarn_run_retry(store, source).error(),
              "Only failed, interrupted, or approval-gated Quarn runs may be retried");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs"), 1);
}

TEST_F(QuarnRunLifecycleTest, RecentRunsAreCappedAtForty) {
    for (int i = 0; i < 45; ++i) accept_run("cap-" + std::to_string(i));
    auto recent = list_recent_quarn_runs(store);
    ASSERT_TRUE(recent) << recent.error();
    ASSERT_EQ(recent->size(), 40u);
    for (std::size_t i = 1; i < recent->size(); ++i)
        EXPECT_GE(std::tie((*recent)[i - 1].created_at, (*recent)[i - 1].run_id),
                  std::tie((*recent)[i].created_at, (*recent)[i].run_id));
}

using QuarnCounterTest = QuarnStoreFixture;

TEST_F(QuarnCounterTest, UsageKeyListsAndTotals) {
    struct Case {
        json usage;
        QuarnTokenUsage expected;
    };
    const Case cases[] = {
        {{{"prompt_tokens", 10}, {"completion_tokens", 5}}, {10, 5, 15}},
        {{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 20}}, {10, 5, 20}},
        {{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 12}}, {10, 5, 15}},
        {{{"input_tokens", 7}, {"output_tokens", 3}}, {7, 3, 10}},
        {{{"promptTokenCount", 4}, {"candidatesTokenCount", 6}, {"totalTokenCount", 11}}, {4, 6, 11}},
        {{{"prompt_tokens", -3}, {"input_tokens", 9}}, {0, 0, 0}},
        {{{"prompt_tokens", 2.5}, {"input_tokens", 9}}, {9, 0, 9}},
        {{{"prompt_tokens", 18446744073709551615ull}, {"input_tokens", 9}}, {9, 0, 9}},
        {json(nullptr), {0, 0, 0}},
        {json::array({1, 2}), {0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto tokens = read_quarn_token_usage(c.usage);
        EXPECT_EQ(std::tie(tokens.input, tokens.output, tokens.total),
                  std::tie(c.expected.input, c.expected.output, c.expected.total))
            << c.usage.dump();
    }
}

TEST_F(QuarnCounterTest, IterationsGuardsAndFinalizationAccumulateOnTheRun) {
    const QuarnRun run = accept_run("counters");
    ASSERT_TRUE(start_quarn_run_iteration(store, run.run_id, 3));
    ASSERT_TRUE(start_quarn_run_iteration(store, run.run_id, 3));
    ASSERT_TRUE(start_quarn_run_iteration(store, run.run_id, 2));
    ASSERT_TRUE(complete_quarn_run_iteration(store, run.run_id, 3, std::string("resp"), 2, 1,
                                             json{{"prompt_tokens", 10}, {"completion_tokens", 5}}, 4));
    ASSERT_TRUE(record_quarn_finalization_usage(store, run.run_id, json(nullptr)));
    auto guarded = increment_quarn_guard_counter(store, run.run_id, "no_progress");
    ASSERT_TRUE(guarded) << guarded.error();
    EXPECT_EQ(guarded->iteration_count, 3);
    EXPECT_EQ(guarded->provider_call_count, 4);
    EXPECT_EQ(guarded->tool_call_count, 2);
    EXPECT_EQ(guarded->completed_tool_call_count, 1);
    EXPECT_EQ(guarded->input_tokens, 10);
    EXPECT_EQ(guarded->total_tokens, 15);
    EXPECT_EQ(guarded->compacted_message_count, 4);
    EXPECT_EQ(guarded->no_progress_count, 1);
    EXPECT_EQ(guarded->invalid_tool_count + guarded->malformed_args_count, 0);
    for (std::string bad : {"No_Progress", "no_progress_count", ""})
        EXPECT_EQ(increment_quarn_guard_counter(store, run.run_id, bad).error(), "Unknown Quarn guard counter");

    ASSERT_TRUE(store.connection.run("UPDATE quarn_run_iterations SET usage_json = 'not json' WHERE iteration = 2"));
    // Read as the conversation view reads them, with every run of the conversation.
    auto view = read_quarn_conversation_view(store, run.conversation_id);
    ASSERT_TRUE(view) << view.error();
    std::vector<QuarnRunIteration> iterations;
    for (const auto& iteration : view->iterations)
        if (iteration.run_id == run.run_id) iterations.push_back(iteration);
    ASSERT_EQ(iterations.size(), 2u);
    EXPECT_EQ(iterations[0].usage, json::object());
    EXPECT_EQ(iterations[1].status, "completed");
    EXPECT_TRUE(iterations[1].compacted);

    // Counters saturate instead of overflowing into a real number.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET input_tokens = 9223372036854775800 WHERE run_id = ?1",
                                     run.run_id));
    ASSERT_TRUE(record_quarn_finalization_usage(store, run.run_id, json{{"input_tokens", 100}}));
    auto saturated = read_quarn_run(store, run.run_id);
    ASSERT_TRUE(saturated) << saturated.error();
    EXPECT_EQ(saturated->input_tokens, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace orvel

