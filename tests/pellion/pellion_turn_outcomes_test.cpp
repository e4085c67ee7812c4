#include "pellion/turns/pellion_turn_outcomes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellion/pellion_session_events.h"
#include "pellion/pellion_state_file.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_stream_journal.h"

namespace orvel {
namespace {

using testing::pellion_queued_turn;

PellionWorkOrder work_order(std::string id, std::string status) {
    PellionWorkOrder order;
    order.id = std::move(id);
    order.session_id = "ses-1";
    order.mode = "delegate";
    order.status = std::move(status);
    order.model_id = "claude-fable-5";
    return order;
}

BackgroundJob running_job(std::string id) {
    BackgroundJob job;
    job.id = std::move(id);
    job.status = "running";
    return job;
}

class PellionTurnOutcomes : public testing::PellionTurnTest {
protected:
    void working_with_batch() {
        auto& record = session();
        record.session.status = "working";
        record.inflight_queued_batch = {pellion_queued_turn("r1", "one", "wo-1"), pellion_queued_turn("r2", "two")};
        record.pending_turns = {pellion_queued_turn("r3", "three")};
        record.work_orders = {work_order("wo-1", "running")};
        (void)append_pellion_session_event(record, {{"kind", "user_message"}, {"text", "one"}});
    }
    std::filesystem::path journal() { return pellion_stream_journal_path(runtime->paths.runtime_folder, "ses-1"); }
};

TEST(PellionQueuedBatches, PlainTurnsTogetherAWorkOrderAlone) {
    std::vector<QueuedTurn> queue = {pellion_queued_turn("a", "1"), pellion_queued_turn("b", "2"),
                                     pellion_queued_turn("w", "3", "wo"), pellion_queued_turn("c", "4")};
    auto first = take_next_pellion_queued_batch(queue);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].request_id, "b");
    queue.erase(queue.begin(), queue.begin() + 2);
    auto second = take_next_pellion_queued_batch(queue);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].request_id, "w");
    EXPECT_TRUE(take_next_pellion_queued_batch({}).empty());
}

TEST_F(PellionTurnOutcomes, CompletionSummaries) {
    struct Case {
        std::optional<std::string> final_text;
        int jobs;
        std::string status;
        std::string summary;
        std::string order_status;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0, "failed", "Runtime ended without a final response", "failed"},
        {"   ", 0, "failed", "Runtime ended without a final response", "failed"},
        {"done", 0, "idle", "Turn complete", "completed"},
        {"done", 1, "resting", "Resting — waiting on backend work (1 job)", "completed"},
        {"done", 3, "resting", "Resting — waiting on backend work (3 jobs)", "completed"},
    };
    for (const auto& c : cases) {
        session() = testing::pellion_turn_session("ses-1", "account.42", project().string());
        working_with_batch();
        for (int i = 0; i < c.jobs; ++i) session().background_jobs.push_back(running_job("job-" + std::to_string(i)));
        testing::write_file(journal(), "{}\n");
        auto next = complete_pellion_turn(*runtime, "account.42", 0, "ses-1", c.final_text);
        auto& record = session();
        EXPECT_EQ(record.session.status, c.status) << c.summary;
        EXPECT_EQ(record.session.last_line, c.summary);
        const auto& done = record.events.back();
        EXPECT_EQ(done["kind"], "turn_done");
        EXPECT_EQ(done["summary"], c.summary);
        EXPECT_EQ(done["outcome"], c.status == "failed" ? "error" : "ok");
        EXPECT_EQ(done["resting"], c.jobs > 0 && c.status != "failed");
        EXPECT_EQ(record.work_orders[0].status, c.order_status);
        EXPECT_EQ(record.work_orders[0].summary, c.summary);
        EXPECT_TRUE(record.inflight_queued_batch.empty());
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].request_id, "r3");
        EXPECT_FALSE(std::filesystem::exists(journal()));
    }
}

TEST_F(PellionTurnOutcomes, AStreamingAnswerGetsItsFinalReply) {
    working_with_batch();
    (void)append_pellion_session_event(session(), {{"kind", "assistant_text"}, {"streaming", true}, {"text", "Hi, th"}});
    std::string long_text(30000, 'z');
    complete_pellion_turn(*runtime, "account.42", 0, "ses-1", long_text);
    const auto& events = session().events;
    const auto& reply = events[events.size() - 2];
    EXPECT_EQ(reply["kind"], "assistant_text");
    EXPECT_EQ(reply["streaming"], false);
    EXPECT_EQ(reply["text"].get<std::string>().size(), 20000u);
    EXPECT_TRUE(reply["messageId"].get<std::string>().starts_with("assistant-"));
    EXPECT_EQ(events.back()["outcome"], "ok");
}

TEST_F(PellionTurnOutcomes, AFailedCompletionSaveKeepsTheTurnAndItsJournal) {
    working_with_batch();
    testing::write_file(journal(), "{}\n");
    auto before = runtime->store;
    set_pellion_save_fault_for_testing([](PellionSaveStep step) -> std::optional<std::string> {
        return step == PellionSaveStep::replace ? std::optional<std::string>("no") : std::nullopt;
    });
    EXPECT_TRUE(complete_pellion_turn(*runtime, "account.42", 0, "ses-1", std::string("done")).empty());
    EXPECT_EQ(runtime->store, before);
    EXPECT_TRUE(std::filesystem::exists(journal()));
}

TEST_F(PellionTurnOutcomes, AFailedTurnPreservesItsBatchForAnExplicitRetry) {
    working_with_batch();
    std::string error(2000, 'e');
    auto next = persist_failed_pellion_turn(*runtime, "account.42", 0, "ses-1", error);
    auto& record = session();
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(record.session.status, "failed");
    EXPECT_EQ(record.session.last_line, error);
    ASSERT_EQ(record.pending_turns.size(), 3u);
    EXPECT_EQ(record.pending_turns[0].request_id, "r1");
    EXPECT_EQ(record.pending_turns[2].request_id, "r3");
    EXPECT_EQ(record.session.queued_count, 3u);
    EXPECT_EQ(record.work_orders[0].status, "queued");
    EXPECT_EQ(record.work_orders[0].summary, "Attempt failed; preserved for explicit recovery");
    EXPECT_EQ(record.events.back()["summary"].get<std::string>().size(), 800u);

    // A direct message that failed hands the queue on as the next batch, still queued.
    record.session.status = "working";
    next = persist_failed_pellion_turn(*runtime, "account.42", 0, "ses-1", "boom");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].request_id, "r1");
    EXPECT_EQ(record.pending_turns.size(), 3u);
}

TEST_F(PellionTurnOutcomes, StaleGenerationsChangeNothing) {
    working_with_batch();
    auto before = runtime->store;
    {
        auto guard = runtime->generation_lock.lock();
        runtime->account_generations["account.42"] = 1;
    }
    EXPECT_TRUE(persist_failed_pellion_turn(*runtime, "account.42", 0, "ses-1", "boom").empty());
    EXPECT_TRUE(complete_pellion_turn(*runtime, "account.42", 0, "ses-1", std::string("x")).empty());
    restore_pellion_queued_batch(*runtime, "account.42", 0, "ses-1");
    EXPECT_EQ(runtime->store, before);
}

TEST_F(PellionTurnOutcomes, RestoreHandsBackOnlyTheRunsOwnBatch) {
    working_with_batch();
    session().pending_turns.push_back(pellion_queued_turn("r4", "four"));
    session().pending_turns.push_back(pellion_queued_turn("r5", "five"));
    // A late driver of an older run must not hand back this newer batch.
    restore_pellion_queued_batch(*runtime, "account.42", 0, "ses-1", std::vector<std::string>{"r0"});
    EXPECT_EQ(session().inflight_queued_batch.size(), 2u);
    restore_pellion_queued_batch(*runtime, "account.42", 0, "ses-1", std::vector<std::string>{"r1", "r2"});
    auto& record = session();
    EXPECT_TRUE(record.inflight_queued_batch.empty());
    ASSERT_EQ(record.pending_turns.size(), 5u);
    EXPECT_EQ(record.pending_turns[0].request_id, "r1");
    EXPECT_EQ(record.session.queued_count, 5u);
    EXPECT_EQ(record.session.status, "working");
    EXPECT_EQ(record.work_orders[0].status, "queued");
    EXPECT_EQ(record.work_orders[0].summary, "Preserved after interrupted handoff");
}

TEST_F(PellionTurnOutcomes, ResourceDeferralQueuesTheTurnOnce) {
    auto turn = pellion_queued_turn("resource-retry-1", "later");
    auto token = new_pellion_cancel_token();
    defer_pellion_turn_for_resource_pressure(*runtime, "account.42", 0, "ses-1", turn, "low memory 12 GiB", token);
    defer_pellion_turn_for_resource_pressure(*runtime, "account.42", 0, "ses-1", turn, "low memory 13 GiB", token);
    auto& record = session();
    EXPECT_EQ(record.pending_turns.size(), 1u);
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Queued — waiting for safe system resources");
    EXPECT_EQ(record.accepted_request_ids, std::vector<std::string>{"resource-retry-1"});
    // The same pressure, numbers aside, is recorded once.
    EXPECT_EQ(record.events.size(), 1u);
    record.background_jobs.push_back(running_job("job"));
    defer_pellion_turn_for_resource_pressure(*runtime, "account.42", 0, "ses-1", turn, "low", token);
    EXPECT_EQ(record.session.status, "resting");
    // A latest event whose members are not text (a damaged journal, a newer version) is
    // simply not the same pressure.
    for (const auto& odd : {nlohmann::json{{"kind", 7}}, nlohmann::json{{"kind", "resource_pressure"}, {"status", false}},
                            nlohmann::json{{"kind", "resource_pressure"}, {"status", "deferred"}, {"reason", 3}}}) {
        record.events.push_back(odd);
        const auto before = record.events.size();
        defer_pellion_turn_for_resource_pressure(*runtime, "account.42", 0, "ses-1", turn, "low", token);
        ASSERT_EQ(record.events.size(), before + 1) << odd.dump();
        EXPECT_EQ(record.events.back()["kind"], "resource_pressure");
        EXPECT_EQ(record.events.back()["reason"], "low");
    }
}

TEST(PellionFinalReply, OnlyANonStreamingNonBlankAnswerOfThisTurnCounts) {
    using nlohmann::json;
    EXPECT_FALSE(find_pellion_turn_final_reply({}));
    EXPECT_TRUE(find_pellion_turn_final_reply({json{{"kind", "user_message"}}, json{{"kind", "assistant_text"}, {"text", "x"}}}));
    EXPECT_FALSE(find_pellion_turn_final_reply({json{{"kind", "assistant_text"}, {"text", "old"}},
                                                json{{"kind", "user_message"}}}));
    EXPECT_FALSE(find_pellion_turn_final_reply(
        {json{{"kind", "user_message"}}, json{{"kind", "assistant_text"}, {"text", "x"}, {"streaming", true}}}));
    EXPECT_FALSE(find_pellion_turn_final_reply({json{{"kind", "user_message"}}, json{{"kind", "assistant_text"}, {"text", " \n"}}}));
}

}  // namespace
}  // namespace orvel
