/*
 * Exercises the step that turns a request or a batch of queued messages into a running Pellion
 * turn. prepare_pellion_turn_launch checks the caller's expectations against the session, moves
 * the batch in flight, writes the transcript events, saves the store and then registers an active
 * run, which is later released by its cancel token. The tests compare the store, the saved file
 * and the registered run after success, refusal, a failed save and a fenced request. The last two
 * tests cover the instruction text and the error mapping without a runtime.
 */
#include "pellion/turns/pellion_turn_start.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_turn_outcomes.h"

namespace orvel {
namespace {

using testing::pellion_queued_turn;

class PellionTurnStart : public testing::PellionTurnTest {
protected:
    // Builds an input that the fixture's session accepts, so a test has to change just the part it
    // is about. An empty batch stands for a direct turn, with no user message and no run request
    // id unless the test adds them.
    PellionTurnStartInput input_for(std::vector<QueuedTurn> batch) {
        PellionTurnStartInput input;
        input.expected_account_ref = "account.42";
        input.session_id = "ses-1";
        input.expected_model_id = "claude-fable-5";
        input.expected_model_policy = "fixed";
        input.instruction = "do it";
        input.model_to_seat = "claude-fable-5";
        input.batch = batch;
        input.headline = batch.empty() ? "do it" : batch.front().text;
        // Messages and run ids come from the same loop, so they stay in the order of the batch.
        for (const auto& turn : batch) {
            input.user_messages.push_back({turn.text, {}, turn.request_id, "pellion-user-" + turn.request_id});
            input.run_request_ids.push_back(turn.request_id);
        }
        return input;
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        // An event without a kind shows up as an empty string, so it fails the comparison instead
        // of throwing.
        for (const auto& event : session().events) out.push_back(event.value("kind", ""));
        return out;
    }
};

TEST_F(PellionTurnStart, ABatchOfThreeMovesInFlightWithItsMessagesAndOneThinkingItem) {
    auto& record = session();
    // Four turns are queued but the input takes the first three. r4 has to stay behind, which
    // leaves a queued_count of 1.
    record.pending_turns = {pellion_queued_turn("r1", "one"), pellion_queued_turn("r2", "two"),
                            pellion_queued_turn("r3", "three"), pellion_queued_turn("r4", "four", "wo-1")};
    auto launch = prepare_pellion_turn_launch(*runtime, input_for({record.pending_turns.begin(),
                                                                    record.pending_turns.begin() + 3}));
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(record.session.status, "working");
    EXPECT_EQ(record.session.last_line, "3 queued messages delivered");
    EXPECT_EQ(record.inflight_queued_batch.size(), 3u);
    ASSERT_EQ(record.pending_turns.size(), 1u);
    EXPECT_EQ(record.session.queued_count, 1u);
    // One message for each turn in queue order, then a single thinking item for the whole batch.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"user_message", "user_message", "user_message", "thinking"}));
    EXPECT_EQ(record.events[1]["text"], "two");
    EXPECT_EQ(record.events[3]["label"], "Pellion is thinking");
    // Saved, and the run registered after the save.
    auto saved = PellionStore_deserialize(testing::read_file(runtime->paths.state_file)).value();
    // From here on a crash leaves "working" on disk, the status that the repair at the next start
    // turns back to idle.
    EXPECT_EQ(saved.sessions.at("ses-1").session.status, "working");
    auto run = find_pellion_active_run(*runtime, "ses-1", "account.42").value();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->request_ids, (std::vector<std::string>{"r1", "r2", "r3"}));
    // Run and launch share one token, so cancelling through the registered run reaches this very
    // launch.
    EXPECT_EQ(run->cancel, launch->cancel);
}

TEST_F(PellionTurnStart, RefusalsLeaveTheSessionAsItWas) {
    struct Case {
        const char* name;
        // Changes the session, the input or both just before the launch, so each case spoils one
        // condition of an otherwise valid start.
        std::function<void(SessionRecord&, PellionTurnStartInput&)> arrange;
        std::string error;
    };
    const std::string changed(pellion_authority_changed_text);
    // The first four cases share one text: whether the model, the policy or the account no longer
    // fits, or a model switch is pending, the caller's view of the session is out of date.
    std::vector<Case> cases = {
        {"model switched since", [](auto&, auto& in) { in.expected_model_id = "claude-opus-5"; }, changed},
        {"policy changed", [](auto&, auto& in) { in.expected_model_policy = "adaptive"; }, changed},
        {"pending model", [](auto& r, auto&) { r.session.pending_model_id = "gpt-5.6-sol"; }, changed},
        {"other account expected", [](auto&, auto& in) { in.expected_account_ref = "account.7"; }, changed},
        {"foreign session", [](auto&, auto& in) { in.session_id = "ses-other"; }, "Pellion session was not found."},
        {"working", [](auto& r, auto&) { r.session.status = "working"; }, "Pellion is already working in this session."},
        {"switching", [](auto& r, auto&) { r.session.status = "switching"; },
         "Pellion is already working in this session."},
        {"batch in handoff",
         [](auto& r, auto& in) {
             r.inflight_queued_batch = {pellion_queued_turn("r0", "zero")};
             r.pending_turns = {pellion_queued_turn("r1", "one")};
             in.batch = r.pending_turns;
         },
         "Pellion already has a queued batch in handoff."},
        {"turn no longer pending", [](auto&, auto& in) { in.batch = {pellion_queued_turn("r9", "gone")}; },
         "A queued Pellion turn is no longer pending."},
        {"missing project", [](auto& r, auto&) { r.session.project_path = "/nonexistent/pellion"; },
         "Pellion project path does not exist: /nonexistent/pellion"},
    };
    for (auto& c : cases) {
        auto pristine = testing::pellion_turn_session("ses-1", "account.42", project().string());
        // Each case starts from a clean session, so the change made by one does not cause the
        // refusal of the next.
        session() = pristine;
        auto input = input_for({});
        c.arrange(session(), input);
        // Some cases fill the queue directly, so the counters are brought into line before the
        // snapshot is taken.
        refresh_pellion_session_counters(session());
        // A copy of the whole store, so that a change to anything in it is caught, not just one to
        // this session.
        auto before = runtime->store;
        auto launch = prepare_pellion_turn_launch(*runtime, input);
        ASSERT_FALSE(launch) << c.name;
        EXPECT_EQ(launch.error(), c.error) << c.name;
        EXPECT_EQ(runtime->store, before) << c.name;
        EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value()) << c.name;
    }
}

TEST_F(PellionTurnStart, LastLineIsTheHeadlinesFirstLineCutTo120) {
    // The cut falls before the carriage return, so Windows line ends leave no stray character in
    // the line.
    EXPECT_EQ(pellion_turn_start_last_line(1, "first\r\nsecond"), "first");
    EXPECT_EQ(pellion_turn_start_last_line(1, std::string(200, 'x')), std::string(120, 'x'));
    EXPECT_EQ(pellion_turn_start_last_line(1, ""), "");
    // With more than one message the count replaces the headline altogether.
    EXPECT_EQ(pellion_turn_start_last_line(2, "a"), "2 queued messages delivered");
}

TEST_F(PellionTurnStart, ARetriedRequestIsNotWrittenTwiceAndIsRemembered) {
    auto input = input_for({});
    input.request_id = "req-1";
    input.user_messages.push_back({"do it", {}, std::string("req-1"), "pellion-user-a"});
    // The transcript already holds the message of req-1, as after a first attempt. The retry must
    // not add it again, but it still starts a turn, adds the thinking item and records the id as
    // accepted.
    session().events.push_back({{"kind", "user_message"}, {"requestId", "req-1"}, {"seq", 1}});
    // Matches the seq of the event above, since the counter holds the last number used.
    session().next_seq = 1;
    ASSERT_TRUE(prepare_pellion_turn_launch(*runtime, input));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"user_message", "thinking"}));
    EXPECT_EQ(session().accepted_request_ids, std::vector<std::string>{"req-1"});
}

TEST_F(PellionTurnStart, AFailedSaveRollsTheStoreBack) {
    session().pending_turns = {pellion_queued_turn("r1", "one")};
    refresh_pellion_session_counters(session());
    auto before = runtime->store;
    // The hook is asked at the steps of a save; a text makes that step fail and nullopt lets it
    // pass. Here the write fails, after the launch has already changed the store in memory.
    set_pellion_save_fault_for_testing([](PellionSaveStep step) -> std::optional<std::string> {
        if (step == PellionSaveStep::write) return "disk full";
        return std::nullopt;
    });
    // input_for takes the batch by value, so the input keeps its turns even while the launch
    // empties the queue they came from.
    auto launch = prepare_pellion_turn_launch(*runtime, input_for(session().pending_turns));
    ASSERT_FALSE(launch);
    // The turn has to be back in the queue, with status, events and counters as before. Otherwise
    // memory would show a turn that neither runs nor stands on disk.
    EXPECT_EQ(runtime->store, before);
    EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value());
}

// A phone turn whose cancellation is under way must never start, also when it waits in
// the queue or comes back in a restored batch.
TEST_F(PellionTurnStart, FencedRequestsNeverStart) {
    // A fence is tied to account, session and request id together, so the one set for phone-2 in
    // ses-2 has no effect on ses-1.
    ASSERT_TRUE(set_pellion_cancellation_fence(*runtime, "account.42", "ses-1", "phone-1"));
    // A fenced request of another session is not fenced here.
    ASSERT_TRUE(set_pellion_cancellation_fence(*runtime, "account.42", "ses-2", "phone-2"));

    auto direct = input_for({});
    direct.request_id = "phone-1";
    EXPECT_EQ(prepare_pellion_turn_launch(*runtime, direct).error(), pellion_fenced_request_text);

    session().pending_turns = {pellion_queued_turn("phone-1", "from the phone"), pellion_queued_turn("phone-2", "ok")};
    // In a mixed batch the fenced turn is taken out and the rest starts. phone-1 lands neither in
    // flight nor back in the queue, and it leaves no user message in the transcript.
    auto launch = prepare_pellion_turn_launch(*runtime, input_for(session().pending_turns));
    ASSERT_TRUE(launch) << launch.error();
    ASSERT_EQ(session().inflight_queued_batch.size(), 1u);
    EXPECT_EQ(session().inflight_queued_batch[0].request_id, "phone-2");
    EXPECT_TRUE(session().pending_turns.empty());
    EXPECT_EQ(launch->request_ids, std::vector<std::string>{"phone-2"});
    EXPECT_EQ(kinds(), (std::vector<std::string>{"user_message", "thinking"}));
    release_pellion_active_run(*runtime, "ses-1", launch->cancel);

    // A batch of nothing but fenced turns drops them from the queue and starts nothing.
    session() = testing::pellion_turn_session("ses-1", "account.42", project().string());
    session().pending_turns = {pellion_queued_turn("phone-1", "from the phone")};
    // Unlike the refusals above, this error does change the session: the fenced turn leaves the
    // queue, or it would be picked up and refused again and again.
    EXPECT_EQ(prepare_pellion_turn_launch(*runtime, input_for(session().pending_turns)).error(),
              pellion_fenced_request_text);
    EXPECT_TRUE(session().pending_turns.empty());
    EXPECT_EQ(session().session.status, "idle");

    // Lifting takes the same account, session and request id as setting, and afterwards the
    // request counts as free again.
    ASSERT_TRUE(lift_pellion_cancellation_fence(*runtime, "account.42", "ses-1", "phone-1"));
    EXPECT_FALSE(is_pellion_request_fenced(*runtime, "account.42", "ses-1", "phone-1").value());
}

TEST_F(PellionTurnStart, ReleasingWithAnOlderTokenKeepsTheNewerRun) {
    auto first = prepare_pellion_turn_launch(*runtime, input_for({})).value();
    // Set back by hand so that the second launch is not refused as already working. The first run
    // has not been released, so the second launch takes over its place.
    session().session.status = "idle";
    auto second = prepare_pellion_turn_launch(*runtime, input_for({})).value();
    // The token no longer matches the registered run, so this late release must not remove the
    // newer one. Otherwise the end of an old turn would leave the running turn without an entry to
    // cancel.
    release_pellion_active_run(*runtime, "ses-1", first.cancel);
    auto run = find_pellion_active_run(*runtime, "ses-1", std::nullopt).value();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->cancel, second.cancel);
    release_pellion_active_run(*runtime, "ses-1", second.cancel);
    EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value());
    // Releasing with the matching token also marks the launch state as finished, and the holder of
    // the launch sees this through the shared pointer.
    EXPECT_EQ(second.launch_state->phase, PellionLaunchPhase::finished);
}

TEST(PellionBatchInstruction, SafetySentenceAndNumberedBlocks) {
    std::vector<QueuedTurn> three = {pellion_queued_turn("a", "one"), pellion_queued_turn("b", "two"),
                                     pellion_queued_turn("c", "three")};
    // Several turns get numbered blocks and the sentence on FIFO order; the single turn further
    // down gets neither, just the safety sentence.
    EXPECT_EQ(compose_pellion_batch_instruction("", three),
              "[Queued work safety] Process every queued message in FIFO order. Reconcile the current workspace "
              "before changing state so work already completed during an interrupted handoff is not repeated.\n\n"
              "[Queued message 1 of 3]\none\n\n[Queued message 2 of 3]\ntwo\n\n[Queued message 3 of 3]\nthree");
    auto order = pellion_queued_turn("w", "shown", "wo-1");
    // The execution instruction is what gets sent, in place of the text "shown" that the turn
    // carries for display.
    order.execution_instruction = "run the work order";
    EXPECT_EQ(compose_pellion_batch_instruction("", {order}),
              "[Queued work safety] Reconcile the current workspace before changing state so work already completed "
              "during an interrupted handoff is not repeated.\n\nrun the work order");
    // Without queued turns the direct instruction passes through unchanged, with no safety
    // sentence, as there is no handoff that could be repeated.
    EXPECT_EQ(compose_pellion_batch_instruction("direct", {}), "direct");
}

TEST(PellionAuthorityError, MapsEveryAccountAuthorityText) {
    const std::string changed(pellion_authority_changed_text);
    // Quite different causes end in the same text, the one the launch also uses for an outdated
    // model or account, so callers have a single message to handle.
    EXPECT_EQ(normalize_pellion_authority_error("memory authorization denied: no active authenticated Vaskerune account"),
              changed);
    EXPECT_EQ(normalize_pellion_authority_error("account authority transition lock is poisoned"), changed);
    // An error that has nothing to do with account authority must come through as it is, or its
    // real cause would be hidden.
    EXPECT_EQ(normalize_pellion_authority_error("Pellion session was not found."), "Pellion session was not found.");
}

}  // namespace
}  // namespace orvel
