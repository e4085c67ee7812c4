/*
 * Drives the cognition task queue through its life: insert a turn, lease a batch, record the
 * review. Each call takes its time as text, so throttling, retry delays and lease expiry are
 * tested by passing later timestamps and not by waiting. The queue keeps its state in the
 * database, and the tests read it back column by column. A lease has to come before its review,
 * because the review is recorded against the batch that the lease returned.
 */
#include "memory/node/memory_node_cognition_queue.h"

#include <gtest/gtest.h>

#include "memory_store_test_support.h"

namespace orvel {
namespace {

// The activity id is built from the content, so equal content gives an equal activity and
// different content a different task. The conversation can vary without changing either.
CognitionTaskInput queued_turn(std::string content, std::string conversation = "conversation.one") {
    return CognitionTaskInput{"activity." + content, "user", "", "quarn", std::move(conversation), content,
                              std::nullopt};
}

class CognitionQueue : public testing::MemoryDatabaseTest {
protected:
    // A column name cannot be a bound parameter, so it is joined into the SQL, while the task id
    // is bound. Numbers come back as text too, which is why attempt_count is compared with "2".
    std::string column(const std::string& task_id, const std::string& name) {
        return db_.query_one("SELECT " + name + " FROM memory_node_cognition_tasks WHERE task_id = ?1",
                             [](const db::Statement& row) { return row.column_text(0); }, task_id)
            .value();
    }
    // The lease call has two layers: an error, or a success that may hold no batch. Both give 0
    // here, but an error also fails the test, so 0 cannot hide one.
    std::size_t leased(std::string_view now) {
        const auto batch = lease_memory_node_cognition_batch(db_, now);
        EXPECT_TRUE(batch) << batch.error();
        return batch && *batch ? (*batch)->task_ids.size() : 0;
    }
};

TEST_F(CognitionQueue, OneTaskPerTurn) {
    const auto first = insert_memory_node_cognition_task(db_, queued_turn("likes tea"), "2026-05-23T10:00:00.000Z");
    ASSERT_TRUE(first) << first.error();
    // The prefix async-cognition- takes 16 of the 40 characters, which leaves 24 for the part that
    // tells tasks apart.
    EXPECT_EQ(first->size(), 40u);
    EXPECT_TRUE(first->starts_with("async-cognition-"));
    // Another conversation with the same activity, role, agent and content is the same task.
    EXPECT_EQ(insert_memory_node_cognition_task(db_, queued_turn("likes tea", "conversation.two"), "x").value(),
              *first);
    EXPECT_EQ(count("memory_node_cognition_tasks"), 1);
}

TEST_F(CognitionQueue, LeasesAreThrottledAndBounded) {
    EXPECT_EQ(leased("2026-05-23T10:00:00.000Z"), 0u);
    // A lease that finds no task writes no runtime state, so it does not start the throttle and a
    // turn queued just afterwards need not wait.
    EXPECT_EQ(count("memory_node_runtime_state"), 0);
    // Nine tasks are one more than a batch holds, so the first lease takes eight and leaves one
    // behind.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(insert_memory_node_cognition_task(db_, queued_turn("turn " + std::to_string(i)),
                                                      "2026-05-23T10:00:00.000Z"));
    struct Step {
        std::string_view now;
        std::size_t leased;
    };
    const Step steps[] = {
        {"2026-05-23T10:00:01.000Z", 8},
        {"2026-05-23T10:00:30.999Z", 0},  // 29.999 s later: throttled
        {"2026-05-23T10:00:31.000Z", 1},
        {"2026-05-23T10:01:10.000Z", 0},  // nothing due
    };
    // The steps share one queue and depend on their order. The throttle counts from the last lease
    // that took something, at 10:00:01, and opens at exactly 30 seconds, at 10:00:31. By 10:01:10
    // it is open again, but all nine tasks are already leased.
    for (const auto& step : steps) EXPECT_EQ(leased(step.now), step.leased) << step.now;
}

TEST_F(CognitionQueue, ReviewsCloseOrRetryTheirTasks) {
    const auto task =
        insert_memory_node_cognition_task(db_, queued_turn("likes tea"), "2026-05-23T10:00:00.000Z").value();
    // The first value() unwraps the result, the second the optional batch inside it.
    auto batch = lease_memory_node_cognition_batch(db_, "2026-05-23T10:00:00.000Z").value().value();

    // A retryable failure after the first lease waits 60 seconds; the error is redacted.
    ASSERT_TRUE(record_memory_node_cognition_review(db_, batch, std::nullopt, "openai", "gpt",
                                                    "Bearer abcdefghijklmnopqrstuvwxyz0123", true,
                                                    "2026-05-23T10:00:05.000Z"));
    EXPECT_EQ(column(task, "status"), "WAITING_RETRY");
    EXPECT_EQ(column(task, "next_attempt_at"), "2026-05-23T10:01:05.000Z");
    EXPECT_EQ(column(task, "last_error").find("abcdefghijklmnop"), std::string::npos);

    // The lease time equals next_attempt_at to the millisecond, so a task is due at that moment
    // and not only after it.
    batch = lease_memory_node_cognition_batch(db_, "2026-05-23T10:01:05.000Z").value().value();
    ASSERT_TRUE(record_memory_node_cognition_review(db_, batch, std::nullopt, "openai", "gpt", "refused", false,
                                                    "2026-05-23T10:01:06.000Z"));
    EXPECT_EQ(column(task, "status"), "DISMISSED");
    // The delay after the second lease is 120 seconds, from 10:01:06 to 10:03:06, twice the first
    // one. It is written even though the task is dismissed, so status has to be read along with
    // next_attempt_at.
    EXPECT_EQ(column(task, "next_attempt_at"), "2026-05-23T10:03:06.000Z");

    // A reply that is not JSON still closes the batch as reviewed, with no candidate.
    const auto other =
        insert_memory_node_cognition_task(db_, queued_turn("likes coffee"), "2026-05-23T10:05:00.000Z").value();
    batch = lease_memory_node_cognition_batch(db_, "2026-05-23T10:05:00.000Z").value().value();
    const auto candidates = record_memory_node_cognition_review(db_, batch, "not json", "openai", "gpt", std::nullopt,
                                                                false, "2026-05-23T10:05:01.000Z");
    ASSERT_TRUE(candidates) << candidates.error();
    EXPECT_TRUE(candidates->empty());
    EXPECT_EQ(column(other, "status"), "REVIEWED");
    EXPECT_EQ(column(other, "provider_response_json"), "not json");
}

// A lease whose review never came back is taken again once the lease timeout
// has passed, instead of staying in progress for ever.
TEST_F(CognitionQueue, AnAbandonedLeaseIsTakenAgain) {
    const auto task =
        insert_memory_node_cognition_task(db_, queued_turn("likes tea"), "2026-05-23T10:00:00.000Z").value();
    EXPECT_EQ(leased("2026-05-23T10:00:00.000Z"), 1u);
    // The 30 second throttle is long over here, so the 0 comes from the lease still being held.
    // Together with the next line this places the timeout at about 15 minutes.
    EXPECT_EQ(leased("2026-05-23T10:14:59.000Z"), 0u);
    EXPECT_EQ(leased("2026-05-23T10:15:01.000Z"), 1u);
    EXPECT_EQ(column(task, "attempt_count"), "2");
}

// The first lease's answer arriving after the task was leased again and closed
// leaves the closed task as it is.
TEST_F(CognitionQueue, ALateAnswerLeavesAClosedTaskClosed) {
    const auto task =
        insert_memory_node_cognition_task(db_, queued_turn("likes tea"), "2026-05-23T10:00:00.000Z").value();
    const auto first = lease_memory_node_cognition_batch(db_, "2026-05-23T10:00:00.000Z").value().value();
    // Sixteen minutes after the first lease the same task is handed out again, so two batches now
    // name it.
    const auto second = lease_memory_node_cognition_batch(db_, "2026-05-23T10:16:00.000Z").value().value();
    ASSERT_TRUE(record_memory_node_cognition_review(db_, second, "{}", "openai", "gpt", std::nullopt, false,
                                                    "2026-05-23T10:16:01.000Z"));
    ASSERT_EQ(column(task, "status"), "REVIEWED");
    // A late failure, and the late success below, are accepted without an error but change
    // nothing. Otherwise the failure would send a reviewed task back to retry, and the success
    // would replace the stored provider and response.
    ASSERT_TRUE(record_memory_node_cognition_review(db_, first, std::nullopt, "openai", "gpt", "timed out", true,
                                                    "2026-05-23T10:17:00.000Z"));
    EXPECT_EQ(column(task, "status"), "REVIEWED");
    EXPECT_EQ(column(task, "last_error"), "");
    ASSERT_TRUE(record_memory_node_cognition_review(db_, first, "late", "other", "model", std::nullopt, false,
                                                    "2026-05-23T10:18:00.000Z"));
    EXPECT_EQ(column(task, "provider_id"), "openai");
    EXPECT_EQ(column(task, "provider_response_json"), "{}");
}

}  // namespace
}  // namespace orvel
