// Steering, editing and deleting a waiting turn; work-order submission; the reads of
// the coding view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellion/pellion_session_events.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/queue/pellion_queue_edits.h"
#include "pellion/queue/pellion_session_reads.h"
#include "pellion/queue/pellion_work_orders.h"

namespace orvel {
namespace {

using testing::pellion_queued_turn;

// Well-formed request ids that pass the identifier check. Short ids such as "t0" below work only
// because those turns are put straight into the store.
constexpr const char* queue_uuid_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* queue_uuid_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* queue_uuid_c = "9b2f3c1e-1111-4a2b-8c3d-4e5f60718293";

// The path is only a name; no file is created for it. A test whose call looks at the disk has to
// point the path at a real file.
PellionAttachment queue_attachment(std::string name) {
    PellionAttachment attachment;
    attachment.id = "attachment-" + name;
    attachment.name = name;
    attachment.path = "/tmp/" + name;
    attachment.kind = "file";
    return attachment;
}

class PellionQueueTest : public testing::PellionTurnTest {
protected:
    // Records what the queue hands to the dispatcher and the interrupt.
    PellionSubmissionActions recording_actions() {
        // The callbacks capture this fixture and append to its vectors, so the actions must not
        // outlive the test.
        PellionSubmissionActions actions;
        actions.dispatch = [this](PellionRuntime&, std::string_view, std::string_view text,
                                  const std::vector<PellionAttachment>&, const std::optional<std::string>&,
                                  const std::vector<QueuedTurn>& batch,
                                  const std::optional<PellionLaunchExpectation>&) -> Status {
            // Notes "id:text" of the first batch entry, or the bare text when the batch is empty.
            // It reports success without removing anything from the queue, which is why one
            // waiting turn can be steered several times below.
            dispatched.push_back(batch.empty() ? std::string(text) : batch.front().request_id + ":" + batch.front().text);
            return {};
        };
        actions.interrupt = [this](PellionRuntime&, std::string_view, std::string_view summary) -> Status {
            // Keeps only the summary and leaves the session status as it is; tests set the status
            // by hand.
            interrupts.push_back(std::string(summary));
            return {};
        };
        return actions;
    }
    // Replaces the measurement until a test sets another one. Only the last number, the free disk
    // space, is short: 1 GiB by default, with the other three ample.
    void deny_headroom(std::uint64_t free_bytes = 1ull << 30) {
        pellion_turn_host(*runtime).measure_headroom = [free_bytes] {
            return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, free_bytes});
        };
    }
    std::vector<std::string> dispatched;
    std::vector<std::string> interrupts;
};

TEST_F(PellionQueueTest, RequestIdsAreCheckedTrimmedAndMatchedExactly) {
    session().pending_turns = {pellion_queued_turn(queue_uuid_a, "a"), pellion_queued_turn(std::string("wake-") + queue_uuid_b, "b")};
    struct Case {
        std::string id;
        std::string expected;  // "" = accepted
    };
    // The first three lack a UUID after the prefix. The fourth is well formed, but nothing waits
    // under it. The last two match once outer spaces are trimmed, with "wake-" counting as part of
    // the id.
    const std::vector<Case> cases = {
        {"wake-", "Pellion queued-turn request identifier is invalid."},
        {"wake-x", "Pellion queued-turn request identifier is invalid."},
        {"wake-restart-", "Pellion queued-turn request identifier is invalid."},
        {std::string("wake-restart-") + queue_uuid_c, "The queued Pellion turn is no longer pending."},
        {std::string("  ") + queue_uuid_a + " ", ""},
        {std::string("wake-") + queue_uuid_b, ""},
    };
    for (const auto& c : cases) {
        auto deleted = delete_pellion_queued_turn(*runtime, "ses-1", c.id);
        // Success is mapped to an empty string, so accepted and refused cases share one
        // comparison.
        EXPECT_EQ(deleted ? std::string() : deleted.error(), c.expected) << c.id;
    }
    EXPECT_TRUE(session().pending_turns.empty());
    // Comes from the last deletion, which emptied the queue; with turns left the line gives their
    // number instead, as in the next test.
    EXPECT_EQ(session().session.last_line, "Queue cleared");
    EXPECT_EQ(delete_pellion_queued_turn(*runtime, "ses-other", queue_uuid_a).error(), "Pellion session was not found.");
}

TEST_F(PellionQueueTest, DeletingAWorkOrderTurnInterruptsItsOrder) {
    PellionWorkOrder order;
    order.id = queue_uuid_b;
    order.status = "queued";
    order.mode = "delegate";
    session().work_orders = {order};
    // Set by hand so that its fall to 0 is visible: an interrupted order no longer counts.
    session().session.work_order_count = 1;
    // The middle turn is tied to the order by the third argument, which repeats the order's id.
    session().pending_turns = {pellion_queued_turn(queue_uuid_a, "a"), pellion_queued_turn(queue_uuid_b, "b", queue_uuid_b),
                               pellion_queued_turn(queue_uuid_c, "c")};
    ASSERT_TRUE(delete_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b));
    EXPECT_EQ(session().session.last_line, "2 queued");
    EXPECT_EQ(session().session.queued_count, 2u);
    // The order stays in the list with its new status and a completion time; only the waiting turn
    // is removed.
    const auto& stored = session().work_orders.front();
    EXPECT_EQ(stored.status, "interrupted");
    EXPECT_EQ(stored.summary, "Removed from the queue");
    EXPECT_TRUE(stored.completed_at);
    EXPECT_EQ(session().session.work_order_count, 0u);
}

TEST_F(PellionQueueTest, UpdatesReplaceTheTextAndRebuildAWorkOrder) {
    auto with_files = pellion_queued_turn(queue_uuid_a, "old");
    // Attachments make a blank text acceptable: the turn then gets a standard instruction instead
    // of an error.
    with_files.attachments = {queue_attachment("a.png"), queue_attachment("b.png")};
    PellionWorkOrder order;
    order.id = queue_uuid_c;
    order.mode = "velmix";
    // The rebuilt wrapper takes the model from the order, so this id has to reappear as "Opus 5"
    // in the check near the end.
    order.model_id = "claude-opus-5";
    order.peer_model_id = "gpt-5.6-sol";
    order.status = "queued";
    session().work_orders = {order};
    auto work_turn = pellion_queued_turn(queue_uuid_c, "old order", queue_uuid_c);
    // Stale on purpose of the check: an update that changed only the text would leave this wrapper
    // for the runtime to execute.
    work_turn.execution_instruction = "old wrapper";
    session().pending_turns = {with_files, pellion_queued_turn(queue_uuid_b, "plain"), work_turn};

    auto updated = update_pellion_queued_turn(*runtime, "ses-1", queue_uuid_a, "   ");
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->text, "Review the attached item(s).");

    // A copy of the whole store, so the refusal is shown to change no field, counters and last
    // line included.
    const auto before = runtime->store;
    EXPECT_EQ(update_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, " \n ").error(),
              "A queued turn needs an instruction or attachment.");
    EXPECT_EQ(runtime->store, before);

    // The last line shows only the first line of the text, cut to 100 characters: of 300 y's and
    // "more", 100 y's remain.
    ASSERT_TRUE(update_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, std::string(300, 'y') + "\nmore"));
    EXPECT_EQ(session().session.last_line, "Queued: " + std::string(100, 'y'));
    // A Windows line end must not leave a carriage return behind in the shown line.
    ASSERT_TRUE(update_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, "a\r\nb"));
    EXPECT_EQ(session().session.last_line, "Queued: a");

    // The outer spaces go, and the trimmed text lands both in the stored order and at the end of
    // the rebuilt wrapper, after a blank line.
    auto rebuilt = update_pellion_queued_turn(*runtime, "ses-1", queue_uuid_c, " Ship the fix ");
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(session().work_orders.front().instruction, "Ship the fix");
    ASSERT_TRUE(rebuilt->execution_instruction);
    EXPECT_TRUE(rebuilt->execution_instruction->ends_with("\n\nShip the fix"));
    EXPECT_NE(rebuilt->execution_instruction->find("seat on Opus 5."), std::string::npos);
    auto view = QueuedTurnView_to_json_value(collect_queued_turn_views({*rebuilt}).front());
    // The wrapper is for the runtime only. The view made from the same turn must leave it out,
    // although the turn holds it.
    EXPECT_FALSE(view.contains("executionInstruction"));
}

TEST_F(PellionQueueTest, AFailedSaveLeavesTheQueueAsItWas) {
    session().pending_turns = {pellion_queued_turn(queue_uuid_a, "a")};
    // The counters as every account-scoped call recounts them.
    ASSERT_TRUE(authorize_pellion_session_access(*runtime, "ses-1"));
    const auto before = runtime->store;
    // Fails the write step alone and lets the other save steps pass. The fault stays set, so both
    // edits below run into it.
    set_pellion_save_fault_for_testing([](PellionSaveStep step) -> std::optional<std::string> {
        if (step == PellionSaveStep::write) return "disk full";
        return std::nullopt;
    });
    EXPECT_FALSE(delete_pellion_queued_turn(*runtime, "ses-1", queue_uuid_a));
    EXPECT_FALSE(update_pellion_queued_turn(*runtime, "ses-1", queue_uuid_a, "new"));
    // Both edits change the queue in memory as well as on disk, so a failed save must leave no
    // trace of the removal or of the new text.
    EXPECT_EQ(runtime->store, before);
}

// Takes one waiting turn through the session states. The order matters, because status, model,
// readiness and headroom set in one step stay in force for the next.
TEST_F(PellionQueueTest, SteerStartsInterruptsRefusesOrDefers) {
    session().pending_turns = {pellion_queued_turn(queue_uuid_a, "first"), pellion_queued_turn(queue_uuid_b, "second")};
    auto actions = recording_actions();

    // Steering picks the second turn ahead of the first, and the leading space in the id is
    // trimmed.
    auto started = steer_pellion_queued_turn(*runtime, "ses-1", std::string(" ") + queue_uuid_b, actions);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, "started");
    EXPECT_EQ(dispatched, std::vector<std::string>{std::string(queue_uuid_b) + ":second"});
    EXPECT_TRUE(interrupts.empty());

    session().session.status = "working";
    // On a working session a steer both interrupts the current run and dispatches the turn; the
    // second entry counted further down comes from here.
    auto steered = steer_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, actions);
    ASSERT_TRUE(steered);
    EXPECT_EQ(steered->status, "steered");
    EXPECT_EQ(interrupts, std::vector<std::string>{"Superseded by your queued steer"});

    session().session.status = "switching";
    EXPECT_EQ(steer_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, actions).error(),
              "Pellion is switching models; steer again when the switch finishes.");

    session().session.status = "idle";
    set_ready(false);
    EXPECT_EQ(steer_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, actions).error(),
              "Claude Code is offline or not ready on this computer. The queued turn and current run were left "
              "untouched.");
    // Readiness is still off, yet the answer is about the model: an unsupported model is reported
    // ahead of an offline runtime.
    session().session.model_id = "gpt-9";
    EXPECT_EQ(steer_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, actions).error(),
              "The selected Pellion model is not supported.");
    // One dispatch for the start and one for the steer; the three refusals added none.
    EXPECT_EQ(dispatched.size(), 2u);

    // Short of disk: the turn stays queued, and a reason that differs only in its
    // numbers is recorded once.
    deny_headroom(1ull << 30);
    // The model is still unsupported and the runtime still not ready, but the turn is deferred
    // rather than refused, so short resources are decided before either check.
    auto deferred = steer_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, actions);
    ASSERT_TRUE(deferred) << deferred.error();
    EXPECT_EQ(deferred->status, "queued");
    // Nothing was taken out of the queue: both original turns still wait.
    EXPECT_EQ(deferred->queued_count, 2u);
    // 2 GiB is still too little, but it changes the number in the reason; that alone must not add
    // a second event.
    deny_headroom(2ull << 30);
    ASSERT_TRUE(steer_pellion_queued_turn(*runtime, "ses-1", queue_uuid_b, actions));
    EXPECT_EQ(session().session.last_line, "Queued \u2014 waiting for safe system resources");
    int pressure_events = 0;
    for (const auto& event : session().events)
        if (event["kind"] == "resource_pressure" && event["status"] == "deferred") ++pressure_events;
    EXPECT_EQ(pressure_events, 1);
}

// Submits one order through its outcomes: refused, started, duplicate, then queued. The submission
// object is reused, so each step changes only the fields it is about.
TEST_F(PellionQueueTest, WorkOrdersAreStoredOnceAndStartedOrQueued) {
    auto actions = recording_actions();
    // The attachment is checked on disk: a missing one refuses the order before anything is stored.
    PellionWorkOrderSubmission submission{"ses-1", "  ", {queue_attachment("a.png")}, "delegate",
                                          std::string("{") + queue_uuid_a + "}"};
    // The path now points into the project folder, where the file doesn't exist until it is
    // written a few lines down.
    submission.attachments.front().path = (project() / "a.png").string();
    EXPECT_EQ(submit_pellion_work_order(*runtime, submission, actions).error(), "Attachment no longer exists: a.png");
    EXPECT_TRUE(session().work_orders.empty());
    EXPECT_TRUE(dispatched.empty());
    testing::write_file(project() / "a.png", "png");
    auto started = submit_pellion_work_order(*runtime, submission, actions);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, "started");
    // On an idle session the order goes straight to the dispatcher and isn't counted as waiting.
    EXPECT_EQ(started->queued_count, 0u);
    ASSERT_EQ(dispatched.size(), 1u);
    // The braces around the UUID are accepted and kept. The blank instruction is replaced because
    // the order carries an attachment.
    EXPECT_EQ(dispatched.front(), std::string("{") + queue_uuid_a + "}:Review the attached item(s).");
    ASSERT_EQ(session().work_orders.size(), 1u);
    EXPECT_EQ(session().work_orders.front().instruction, "Review the attached item(s).");
    EXPECT_EQ(session().session.last_line, "Delegate work order queued");

    // Again with the same text: a duplicate, even with Delegate switched off meanwhile.
    runtime->store.account_skills["account.42"].delegate_enabled = false;
    auto again = submit_pellion_work_order(*runtime, submission, actions);
    ASSERT_TRUE(again);
    // The known request id is recognised before the skill setting is looked at, so a repeated
    // submission is harmless and adds no second order.
    EXPECT_EQ(again->status, "duplicate");
    EXPECT_EQ(session().work_orders.size(), 1u);
    submission.request_id = queue_uuid_b;
    EXPECT_EQ(submit_pellion_work_order(*runtime, submission, actions).error(),
              "Enable the native Delegate skill before starting a work order.");
    runtime->store.account_skills.clear();

    // The id was refused just before and nothing was stored under it, so it is new here and not a
    // duplicate. A working session makes the order wait.
    session().session.status = "working";
    submission.mode = "velmix";
    submission.instruction = "compare both";
    auto queued = submit_pellion_work_order(*runtime, submission, actions);
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(queued->status, "queued");
    // The submission names no second model; one from the other runtime family is chosen for it.
    EXPECT_EQ(session().work_orders.back().peer_model_id, "gpt-5.6-sol");
    EXPECT_EQ(session().session.last_line, "Velmix work order queued");

    // The mode must match exactly: neither capitals nor outer spaces are forgiven, unlike the
    // spaces around a queued-turn id.
    for (const auto* mode : {"Delegate", " delegate"}) {
        submission.mode = mode;
        EXPECT_EQ(submit_pellion_work_order(*runtime, submission, actions).error(),
                  "Choose Velmix or Delegate for this work order.");
    }
    submission.mode = "delegate";
    // The session id isn't trimmed either when an order is submitted.
    submission.session_id = " ses-1";
    submission.request_id = queue_uuid_c;
    EXPECT_EQ(submit_pellion_work_order(*runtime, submission, actions).error(), "Pellion session was not found.");
}

TEST_F(PellionQueueTest, WorkOrderLimitsPeersAndDeferral) {
    auto actions = recording_actions();
    // This model has no counterpart from which a second runtime family could be chosen, so Velmix
    // fails even with resources available.
    session().session.model_id = "grok-4.6";
    PellionWorkOrderSubmission velmix{"ses-1", "go", {}, "velmix", queue_uuid_a};
    EXPECT_EQ(submit_pellion_work_order(*runtime, velmix, actions).error(),
              "Velmix could not choose the second runtime family.");
    session().session.model_id = "gpt-5.6-terra";
    set_ready(false);
    EXPECT_EQ(submit_pellion_work_order(*runtime, velmix, actions).error(),
              "Codex is offline or not ready on this computer.");

    // Refused headroom: stored and queued on an idle session, no readiness needed.
    deny_headroom();
    PellionWorkOrderSubmission delegate{"ses-1", "later", {}, "delegate", queue_uuid_b};
    // Readiness is still off from the step above, yet the order is accepted, because it is only
    // stored to wait.
    auto deferred = submit_pellion_work_order(*runtime, delegate, actions);
    ASSERT_TRUE(deferred) << deferred.error();
    EXPECT_EQ(deferred->status, "queued");
    EXPECT_EQ(session().work_orders.front().summary, "Waiting for safe system resources");
    EXPECT_EQ(session().session.last_line, "Queued \u2014 waiting for safe system resources");
    // Waiting doesn't excuse a missing peer: the same model is refused under short resources too,
    // with a different sentence.
    session().session.model_id = "grok-4.6";
    velmix.request_id = queue_uuid_c;
    EXPECT_EQ(submit_pellion_work_order(*runtime, velmix, actions).error(),
              "Velmix requires a ready model from the other runtime family.");
    EXPECT_TRUE(dispatched.empty());

    // The 65th waiting turn is refused.
    session().session.model_id = "claude-fable-5";
    set_ready(true);
    pellion_turn_host(*runtime).measure_headroom = [] {
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
    };
    session().session.status = "working";
    // Removes the deferred order's turn, which would otherwise take one of the places counted
    // below.
    session().pending_turns.clear();
    // Fills 63 places directly. The next submission makes 64 and is accepted; the one after it is
    // refused.
    for (int i = 0; i < 63; ++i) session().pending_turns.push_back(pellion_queued_turn("t" + std::to_string(i), "x"));
    PellionWorkOrderSubmission last{"ses-1", "one more", {}, "delegate", "11111111-2222-4333-8444-555555555555"};
    auto fits = submit_pellion_work_order(*runtime, last, actions);
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->queued_count, 64u);
    // A fresh id is needed, or the call would be answered as a duplicate before it reached the
    // limit.
    last.request_id = "11111111-2222-4333-8444-555555555556";
    EXPECT_EQ(submit_pellion_work_order(*runtime, last, actions).error(),
              "Pellion already has 64 queued turns. Wait for one to start before adding another.");
}

TEST_F(PellionQueueTest, TranscriptTailPagesAndContextStart) {
    // Appending numbers the events from 1, so the last 200 of 450 run from seq 251 to 450.
    for (int i = 0; i < 450; ++i) ASSERT_TRUE(append_pellion_session_event(session(), {{"kind", "note"}}));
    auto& events = session().events;
    auto tail = read_pellion_events(*runtime, "ses-1", 0);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 200u);
    EXPECT_EQ(tail->front()["seq"], 251);
    EXPECT_TRUE(read_pellion_events(*runtime, "ses-1", 450)->empty());
    // Only events after the given seq are returned: 441 to 450, ten of them.
    EXPECT_EQ(read_pellion_events(*runtime, "ses-1", 440)->size(), 10u);

    auto page = read_pellion_transcript_page(*runtime, "ses-1", std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->events.front()["seq"], 251);
    EXPECT_TRUE(page->has_earlier);
    // Index 200 holds seq 201, and the page ends before it. That gives events 1 to 200 with
    // nothing earlier.
    auto first = read_pellion_transcript_page(*runtime, "ses-1", events.at(200)["seq"].get<std::uint64_t>());
    EXPECT_EQ(first->events.size(), 200u);
    EXPECT_FALSE(first->has_earlier);
    EXPECT_EQ(first->active_context_start_seq, std::nullopt);

    // An event without a numeric seq is on pages but never in the tail.
    events.at(449)["seq"] = "x";
    // The tail takes its last 200 events first and drops the unnumbered one afterwards, leaving
    // 199. Dropping first would have let seq 250 in and kept 200.
    EXPECT_EQ(read_pellion_events(*runtime, "ses-1", 0)->size(), 199u);
    EXPECT_EQ(read_pellion_transcript_page(*runtime, "ses-1", std::nullopt)->events.size(), 200u);

    // Builds exchanges of three events each with running numbers, so the user messages have seq 1,
    // 4, 7, 10 and 13 for five exchanges.
    auto exchanges = [](int count, std::size_t length) {
        std::vector<nlohmann::json> out;
        std::uint64_t seq = 0;
        for (int i = 0; i < count; ++i) {
            out.push_back({{"kind", "user_message"}, {"text", std::string(length, 'u')}, {"seq", ++seq}});
            out.push_back({{"kind", "assistant_text"}, {"text", "ok"}, {"seq", ++seq}, {"streaming", false}});
            out.push_back({{"kind", "turn_done"}, {"outcome", "ok"}, {"seq", ++seq}});
        }
        return out;
    };
    // Of five exchanges the first falls outside, and the start is the second one's user message at
    // seq 4. Three fit whole, which is reported as no start.
    EXPECT_EQ(pellion_transcript_page(exchanges(5, 10), std::nullopt).active_context_start_seq, 4u);
    EXPECT_EQ(pellion_transcript_page(exchanges(3, 10), std::nullopt).active_context_start_seq, std::nullopt);
    // Two exchanges of about 4000 characters each pass the 8000-character budget.
    EXPECT_EQ(pellion_transcript_page(exchanges(2, 3990), std::nullopt).active_context_start_seq, 1u);
    // With the replies, the raw text is 7984 characters in the case above and 7804 here. Only the
    // longer one sets a start, so the limit is reached before 8000 characters of raw text.
    EXPECT_EQ(pellion_transcript_page(exchanges(2, 3900), std::nullopt).active_context_start_seq, std::nullopt);
}

TEST_F(PellionQueueTest, ListsAreTheAccountsAndSorted) {
    runtime->store.sessions["ses-0"] = testing::pellion_turn_session("ses-0", "account.42", project().string());
    // Both sessions get the same update time, so their order rests on the tie-break, which puts
    // ses-0 first. Being archived doesn't keep it off the list.
    runtime->store.sessions["ses-0"].session.updated_at = 5;
    runtime->store.sessions["ses-0"].session.archived_at = 9;
    session().session.updated_at = 5;
    BackgroundJob job;
    job.id = "job-1";
    job.status = "running";
    session().background_jobs = {job};
    auto sessions = list_pellion_sessions(*runtime);
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ(sessions->at(0).id, "ses-0");
    // The test sets only the job itself; the list has to work out the count from it.
    EXPECT_EQ(sessions->at(1).background_job_count, 1u);

    PellionWorkOrder older, newer;
    older.id = "older";
    older.created_at = 1;
    newer.id = "newer";
    newer.created_at = 2;
    session().work_orders = {older, newer};
    // Newest first: created_at 2 comes ahead of 1, although the orders are stored the other way
    // round.
    EXPECT_EQ(list_pellion_work_orders(*runtime, "ses-1")->front().id, "newer");
    EXPECT_EQ(list_pellion_queued_turns(*runtime, "ses-other").error(), "Pellion session was not found.");
    // This read trims the session id, while submitting a work order with a leading space fails.
    EXPECT_EQ(list_pellion_background_jobs(*runtime, " ses-1 ")->size(), 1u);
}

}  // namespace
}  // namespace orvel
