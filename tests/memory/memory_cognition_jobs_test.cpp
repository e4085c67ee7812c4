/*
 * Queues cognition jobs in a test database, runs them as one agent and compares the outcomes,
 * receipts and stored rows. Jobs enter the table through the enqueue helper, or through raw
 * INSERTs for states such as an unknown kind or another agent's job. A run takes the agent's
 * queued jobs oldest first, up to its limit, and closes each as completed or failed. The tests
 * share the two records and the agent share written in SetUp, and their result indexes depend on
 * the created_at times of the jobs.
 */
#include "memory/store/memory_cognition_jobs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/store/memory_agent_shares.h"
#include "memory/store/memory_record_store.h"
#include "memory_record_fixture.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {


class CognitionJobs : public testing::MemoryDatabaseTest {
protected:
    void SetUp() override {
        testing::MemoryDatabaseTest::SetUp();
        // Jobs run as the agent, and a projection is denied for a record outside the agent's
        // share, so the owner opens the share before any job is queued.
        ASSERT_TRUE(update_memory_agent_share(db_, "quarn", testing::owner_memory_principal, {true, {"all"}, 0},
                                              "2024-06-01T00:00:00.000Z"));
        // The two records expire one second apart, so a run evaluated at 2024-06-05T00:00:00Z
        // finds the first stale and the second still fresh. An expiry equal to the evaluation time
        // thus counts as stale.
        auto fresh = testing::sample_memory_record();
        fresh.fresh_until = "2024-06-05T00:00:00Z";
        ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, fresh));
        auto other = testing::sample_memory_record();
        other.memory_id = "memory.fact.b";
        other.event_id = "event.memory.b";
        other.fresh_until = "2024-06-05T00:00:01Z";
        ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, other));
    }
    // Reports a failed call with EXPECT because the fatal ASSERT macros need a void function; the
    // caller then gets a default job and goes on. Jobs queued without a time share the same
    // created_at.
    CognitionJob enqueue(std::string id, CognitionKind kind, nlohmann::json payload,
                         std::string at = "2024-06-02T00:00:00.000Z") {
        auto job = enqueue_cognition_job(db_, testing::agent_memory_principal, {std::move(id), kind, std::move(payload)}, at);
        EXPECT_TRUE(job) << job.error();
        return job.value_or(CognitionJob{});
    }
};

TEST_F(CognitionJobs, EnqueueIsIdempotentPerInput) {
    // nlohmann::json keeps object keys sorted, so both texts parse to equal values and the second
    // call returns the first job instead of adding a row.
    const auto first = enqueue("job.a", CognitionKind::project_obsidian, nlohmann::json::parse(R"({"b":1,"a":2})"));
    EXPECT_EQ(first.status, "queued");
    const auto again = enqueue("job.a", CognitionKind::project_obsidian, nlohmann::json::parse(R"({"a":2,"b":1})"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(count("memory_cognition_jobs"), 1);
    // The same id with another kind and payload is refused; the stored job is neither replaced nor
    // returned.
    EXPECT_EQ(enqueue_cognition_job(db_, testing::agent_memory_principal, {"job.a", CognitionKind::refresh_freshness, nullptr},
                                    "2024-06-02T00:00:00.000Z").error(),
              "cognition job id was reused with different input");
    // job.b is a new id, so this refusal comes from the owner principal and not from a reused id.
    EXPECT_EQ(enqueue_cognition_job(db_, testing::owner_memory_principal, {"job.b", CognitionKind::refresh_freshness, nullptr},
                                    "2024-06-02T00:00:00.000Z").error(),
              "memory access denied: authenticated agent is required");
    // Surrounding white space names the same job.
    EXPECT_EQ(enqueue(" job.a ", CognitionKind::project_obsidian, nlohmann::json{{"a", 2}, {"b", 1}}).job_id, "job.a");
}

TEST_F(CognitionJobs, RunsTheThreeKindsAndClosesBadJobs) {
    // These four jobs share one created_at and the raw rows below are a day younger. The indexes
    // r[0] to r[5] rely on the outcomes coming back as job.1 to job.6.
    enqueue("job.1", CognitionKind::refresh_freshness, nullptr);
    enqueue("job.2", CognitionKind::build_retrieval_bundle, nlohmann::json{{"query", "tea"}, {"scope", "agent"},
        {"projectIds", nlohmann::json::array()}, {"threadIds", nlohmann::json::array()},
        {"kinds", nlohmann::json::array()}, {"tags", nlohmann::json::array()}, {"includeContradicted", false},
        {"limit", 0}});
    // The number 7 is passed over, which leaves two projections, and memory.fact.abc123 comes back
    // first although it is listed last. job.4 gives a bare string in place of the list and fails.
    enqueue("job.3", CognitionKind::project_obsidian, nlohmann::json{{"memoryIds", {"memory.fact.b", 7, "memory.fact.abc123"}}});
    enqueue("job.4", CognitionKind::project_obsidian, nlohmann::json{{"memoryIds", "memory.fact.b"}});
    // CognitionKind cannot express dream, and '{' is not complete JSON, so these rows are written
    // straight to the table. Each must fail by itself without ending the run.
    ASSERT_TRUE(db_.run("INSERT INTO memory_cognition_jobs (job_id, kind, payload_json, input_hash, status, created_at, "
                        "agent_id) VALUES ('job.5', 'dream', '{}', 'h', 'queued', '2024-06-03T00:00:00.000Z', 'quarn'),"
                        "('job.6', 'refresh_freshness', '{', 'h', 'queued', '2024-06-03T00:00:00.000Z', 'quarn'),"
                        "('job.7', 'refresh_freshness', '{}', 'h', 'queued', '2024-06-03T00:00:00.000Z', 'agent.other')"));

    auto run = run_cognition_jobs(db_, testing::agent_memory_principal, "2024-06-05T00:00:00Z", 500);
    ASSERT_TRUE(run) << run.error();
    // job.7 is another agent's: this run never takes it up.
    ASSERT_EQ(run->results.size(), 6u);
    // r and projections refer into run, so run must not be assigned again while they are in use.
    const auto& r = run->results;
    EXPECT_EQ(r[0].job->output, (nlohmann::json{{"evaluatedAt", "2024-06-05T00:00:00Z"},
                                                {"staleMemoryIds", {"memory.fact.abc123"}}}));
    // Two plain strings in braces make a JSON array, not an object, so this compares a list of key
    // names.
    EXPECT_EQ(r[0].receipt->proof["resultKeys"], (nlohmann::json{"evaluatedAt", "staleMemoryIds"}));
    EXPECT_EQ((*r[1].job->output)["memoryIds"].size(), 1u);
    EXPECT_EQ((*r[1].job->output)["scope"], "agent");
    const auto& projections = (*r[2].job->output)["projections"];
    ASSERT_EQ(projections.size(), 2u);
    EXPECT_EQ(projections[0]["memoryId"], "memory.fact.abc123");
    EXPECT_EQ(r[2].receipt->action, "memory.cognition.project_obsidian");
    EXPECT_EQ(r[3].status, "failed");
    EXPECT_EQ(r[3].error, "project_obsidian requires payload.memoryIds");
    EXPECT_EQ(r[4].error, "unknown cognition kind in database: dream");
    EXPECT_TRUE(r[5].error->starts_with("cognition payload is invalid: "));
    // Three of the six jobs fail, yet all six leave a receipt.
    EXPECT_EQ(run->completed.size(), 3u);
    EXPECT_EQ(run->receipts.size(), 6u);
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT status FROM memory_cognition_jobs WHERE job_id = 'job.7'").value(),
              "queued");

    // Failed jobs are closed just as completed ones are, so a second run does not try them again.
    auto empty = run_cognition_jobs(db_, testing::agent_memory_principal, "2024-06-05T00:00:00Z", 20);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->results.empty() && empty->completed.empty() && empty->receipts.empty());
    // A completed job enqueued again comes back completed.
    EXPECT_EQ(enqueue("job.1", CognitionKind::refresh_freshness, nullptr).status, "completed");
}

TEST_F(CognitionJobs, ARunTakesItsOwnAgentsJobsAndLeavesOtherAgentsJobsQueued) {
    // The other agent's jobs are older: they must neither be taken nor use up the limit.
    ASSERT_TRUE(db_.run("INSERT INTO memory_cognition_jobs (job_id, kind, payload_json, input_hash, status, created_at, "
                        "agent_id) VALUES ('job.other.1', 'refresh_freshness', 'null', 'h', 'queued', "
                        "'2024-06-01T00:00:00.000Z', 'agent.other'), ('job.other.2', 'refresh_freshness', 'null', 'h', "
                        "'queued', '2024-06-01T00:00:01.000Z', 'agent.other')"));
    enqueue("job.own.1", CognitionKind::refresh_freshness, nullptr, "2024-06-02T00:00:00.000Z");
    enqueue("job.own.2", CognitionKind::refresh_freshness, nullptr, "2024-06-02T00:00:01.000Z");

    auto first = run_cognition_jobs(db_, testing::agent_memory_principal, "2024-06-05T00:00:00Z", 1);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->results.size(), 1u);
    EXPECT_EQ(first->results[0].job_id, "job.own.1");
    EXPECT_EQ(first->results[0].status, "completed");
    auto rest = run_cognition_jobs(db_, testing::agent_memory_principal, "2024-06-05T00:00:00Z", 100);
    ASSERT_TRUE(rest) << rest.error();
    ASSERT_EQ(rest->results.size(), 1u);
    EXPECT_EQ(rest->results[0].job_id, "job.own.2");

    // In SQL, joining text with NULL gives NULL, hence the coalesce calls. "queued||" then means
    // queued, with no error and no receipt.
    const auto other = db_.query_all(
        "SELECT status || '|' || coalesce(error_text, '') || '|' || coalesce(receipt_id, '') FROM memory_cognition_jobs "
        "WHERE agent_id = 'agent.other' ORDER BY job_id",
        [](const db::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, (std::vector<std::string>{"queued||", "queued||"}));
}

TEST_F(CognitionJobs, ProtectedErrorsAndSensitiveRecordsInProjection) {
    // An unknown kind is otherwise quoted in the error, as dream is above. This one reads like a
    // credential, so both the outcome and the stored error_text must carry the fixed text instead.
    ASSERT_TRUE(db_.run("INSERT INTO memory_cognition_jobs (job_id, kind, payload_json, input_hash, status, created_at, "
                        "agent_id) VALUES ('job.x', 'password=hunter2', '{}', 'h', 'queued', "
                        "'2024-06-03T00:00:00.000Z', 'quarn')"));
    ASSERT_TRUE(db_.run("UPDATE memory_records SET field_classification = 'sensitive' WHERE memory_id = 'memory.fact.b'"));
    // A day younger than job.x, so the run limited to one job takes job.x and leaves this one for
    // the next run.
    enqueue("job.y", CognitionKind::project_obsidian, nlohmann::json{{"memoryIds", {"memory.fact.b"}}},
            "2024-06-04T00:00:00.000Z");
    auto run = run_cognition_jobs(db_, testing::agent_memory_principal, "2024-06-05T00:00:00Z", 0);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->results.size(), 1u);  // limit 0 counts as 1
    EXPECT_EQ(run->results[0].error, "cognition error details are protected");
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT error_text FROM memory_cognition_jobs WHERE job_id = 'job.x'")
                  .value(), "cognition error details are protected");
    run = run_cognition_jobs(db_, testing::agent_memory_principal, "2024-06-05T00:00:00Z", 5);
    ASSERT_TRUE(run);
    // The denial closes this one job; the run itself still succeeds.
    EXPECT_EQ(run->results[0].error,
              "memory cognition denied: record is restricted, sensitive, or outside the agent share");
}

}  // namespace
}  // namespace orvel
