// The coordinator's pass over the remote-turn tables: activation requests swept
// or receipted, stored terminals exported, the head of the queue classified,
// blocked or claimed and launched on the runtime host, at most eight steps and
// one launch per pass.
#include "pellion_remote_turn_fixture.h"

#include "ombrel/pellion/pellion_remote_claim.h"
#include "ombrel/pellion/pellion_remote_pass.h"

#include <thread>

namespace orvel {
namespace {

// Runs whole coordinator passes against a workspace database and a scripted runtime host. A test
// queues turns or activation requests as the phone would, optionally spoils a row with SQL or
// scripts a host refusal, calls pass(), and then compares row states, ledger events, rings and the
// host's call list. The pass returns true when more work is waiting, false when it is done for
// now, and an error when it could not go on. Time moves only through later(), so the expected
// timestamps are exact.
class PellionPass : public testing::PellionRemoteTurnWorkspace {
protected:
    Result<bool> pass() {
        // The context gets a function that opens a connection instead of db(), so the pass sees
        // only what the test has committed.
        const PellionPassContext context{[this] { return open_workspace_db(workspace_.root()); },
                                         identity_,
                                         *signing_key_,
                                         data_keys_,
                                         clock_,
                                         host_,
                                         ring()};
        return run_pellion_remote_turn_pass(context);
    }
    // Keeps only the submit calls. An empty list means that nothing was launched, though the host
    // may still have been asked to check or reserve.
    std::vector<std::string> submits() {
        std::vector<std::string> out;
        for (const auto& call : host_.calls)
            if (call.starts_with("submit")) out.push_back(call);
        return out;
    }
    // Moves the test clock by hand, giving turns queued before and after it different times.
    void later(int seconds) { clock_.set(clock_.now() + std::chrono::seconds(seconds)); }

    // Records its calls in order and plays back the scripted refusals. Assigning a fresh host
    // clears both.
    testing::ScriptedPellionHost host_;
};

TEST_F(PellionPass, ACurrentTurnIsClaimedOnTheSelectedSeatAndLaunchedWithNoTransactionOpen) {
    queue_turn("request.demo");
    later(1);
    // A second connection that does not wait for locks. With a timeout, a lock held by the pass
    // would stall the callback below instead of being reported at once.
    auto other = open_workspace_db(workspace_.root()).value();
    ASSERT_TRUE(other.set_busy_timeout(0));
    std::string write_lock_at_submit;
    // SQLite has one write lock per database, so BEGIN IMMEDIATE succeeds during the submit only
    // if the pass holds no write transaction. It is rolled back at once so that the pass can write
    // again.
    host_.on_submit = [&] {
        auto begun = other.execute("BEGIN IMMEDIATE");
        write_lock_at_submit = begun ? "free" : begun.error();
        if (begun) (void)other.execute("ROLLBACK");
    };
    const auto more = pass();
    ASSERT_TRUE(more) << more.error();
    EXPECT_FALSE(*more);
    // The order is part of the contract: the session is checked, then reserved, and only then
    // given the turn with the model of the chosen seat.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"check session.desktop",
                                                    "reserve session.desktop Write the report",
                                                    "submit session.desktop request.demo claude-fable-5"}));
    EXPECT_EQ(write_lock_at_submit, "free");
    EXPECT_EQ(state("request.demo"), "running");
    EXPECT_EQ(turn_column("request.demo", "runtime_id"), testing::kPellionSeatRuntime);
    EXPECT_EQ(turn_column("request.demo", "model_id"), testing::kPellionSeatModel);
    EXPECT_EQ(turn_column("request.demo", "attempt_count"), "1");
    // The clock stood at 08:00:00Z and later(1) moved it, so this is the time of the claim and not
    // of the intake.
    EXPECT_EQ(turn_column("request.demo", "started_at"), "2026-03-01T08:00:01Z");
    // The intake's queued status is found again; running and work_started follow.
    EXPECT_EQ(turn_events("request.demo"),
              (std::vector<std::string>{"pellion.turn.status " + status_event("request.demo", "queued"),
                                        "pellion.turn.milestone",
                                        "pellion.turn.status " + status_event("request.demo", "running"),
                                        "pellion.turn.milestone"}));
    // Four events are in the ledger but only the two this pass appended are rung. The queued
    // status it found again is not.
    ASSERT_EQ(rung.size(), 2u);
    EXPECT_EQ(rung.front(), status_event("request.demo", "running"));
}

// Every gate of a phone instruction, removed alone, refuses the turn before the
// runtime is asked for anything.
struct RemovedGate {
    const char* name;
    // Runs after the turn was queued, so the gate held at intake and is missing only when the pass
    // reaches the turn.
    const char* removes;
    const char* state;
};
// The last two rows raise the stored number above the current one. A check that refused only older
// activations would let them through, so the numbers have to be equal.
const RemovedGate kRemovedGates[] = {
    {"CurrentSession", "UPDATE ombrel_device_sessions SET expires_at='2026-03-01T07:00:00Z'", "voided_by_revocation"},
    {"BoundBinding", "UPDATE pellion_thread_bindings SET orvel_session_id=NULL", "blocked"},
    {"ReceiptedActivation", "UPDATE pellion_activations SET receipt_id=NULL", "blocked"},
    {"ActivationAtTheCurrentTrust", "UPDATE pellion_activations SET trust_revision=trust_revision+1", "blocked"},
    {"ActivationAtTheCurrentGeneration", "UPDATE pellion_activations SET account_generation=account_generation+1",
     "blocked"},
};

class PellionPassGate : public PellionPass, public ::testing::WithParamInterface<RemovedGate> {};

TEST_P(PellionPassGate, RefusesTheTurnBeforeTheRuntimeIsCalled) {
    queue_turn("request.demo");
    ASSERT_TRUE(db().execute(GetParam().removes));
    const auto more = pass();
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(state("request.demo"), GetParam().state);
    // Not even the session check may appear: the stored rows alone decide the refusal.
    EXPECT_EQ(host_.calls, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Gates, PellionPassGate, ::testing::ValuesIn(kRemovedGates),
                         [](const auto& info) { return std::string(info.param.name); });

// The fourth gate: a turn request is admitted only when it names the receipt as
// its cause, so a request sent before the receipt never queues.
TEST_F(PellionPass, ATurnRequestNotCausedByTheReceiptNeverQueues) {
    // A valid accepted receipt exists, which leaves the wrong cause as the reason for the turn not
    // to queue.
    receipt_id_ = accepted_activation();
    auto e = testing::pellion_turn_request("request.uncaused");
    e.event_id = "event.phone.request.uncaused";
    e.causation_id = "receipt.pellion.activation.other";
    const auto queued = apply({store_phone_event(e)}, true);
    // Passes whether the intake returns an error or succeeds without applying the event. What
    // counts is that it did not apply one.
    EXPECT_FALSE(queued && *queued == 1);
    EXPECT_EQ(pass().value(), false);
    EXPECT_EQ(submits(), std::vector<std::string>{});
}

TEST_F(PellionPass, TheHeadIsBlockedWithAReasonThePhoneSeesWhenItCannotRunHere) {
    struct Case {
        const char* name;
        std::function<void(testing::ScriptedPellionHost&)> script;
        nlohmann::json attachments;
        // Null stands for the shortened text: 1001 characters go in and 1000 are expected in the
        // row.
        const char* summary;
    };
    // The refusals come from different stages: the session check, the turn's attachments, and the
    // answer or error of the submit. A failure at the submit also has to end as blocked and not
    // stay running.
    const Case cases[] = {
        {"session archived",
         [](auto& h) { h.session_refusal = "Pellion local session is archived; provider was not called"; },
         nlohmann::json::array(), "Pellion local session is archived; provider was not called"},
        {"attachment", [](auto&) {}, nlohmann::json::array({"att.one"}),
         "Pellion remote attachment materialization is not yet available; provider was not called"},
        {"unexpected submission state", [](auto& h) { h.submit_state = "queued"; }, nlohmann::json::array(),
         "Pellion returned unexpected submission state queued"},
        {"runtime refusal",
         [](auto& h) { h.submit_error = "Pellion session changed before remote provider launch; local work was preserved."; },
         nlohmann::json::array(),
         "Pellion session changed before remote provider launch; local work was preserved."},
        {"long refusal", [](auto& h) { h.submit_error = std::string(1001, 'x'); }, nlohmann::json::array(),
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so each needs its own request id. A case that left its
        // turn queued would get in the way of the next one.
        const std::string request = "request.case" + std::to_string(++n);
        queue_turn(request, "Write the report", c.attachments);
        // Drops the previous case's refusal and calls before the new script is applied.
        host_ = testing::ScriptedPellionHost{};
        c.script(host_);
        ASSERT_TRUE(pass()) << c.name;
        EXPECT_EQ(state(request), "blocked");
        EXPECT_EQ(turn_column(request, "error_summary"), c.summary ? std::string(c.summary) : std::string(1000, 'x'));
        EXPECT_EQ(turn_events(request).back(), "pellion.turn.status " + status_event(request, "blocked"));
    }
    // An empty attachment list runs like none.
    queue_turn("request.empty", "Write the report", nlohmann::json::array());
    host_ = testing::ScriptedPellionHost{};
    ASSERT_TRUE(pass());
    EXPECT_EQ(state("request.empty"), "running");
}

TEST_F(PellionPass, ABusyRuntimeLeavesTheHeadQueuedAndFailsThePass) {
    queue_turn("request.demo");
    // Reserving comes before the claim. Its error becomes the error of the pass, unlike a refused
    // session check or submit, which ends the turn, so the turn stays queued with no new events
    // for a later try.
    host_.reserve_error = "Pellion session is not idle for a remote continuity turn.";
    const auto events = ledger_count();
    EXPECT_EQ(pass().error(), "Pellion session is not idle for a remote continuity turn.");
    EXPECT_EQ(state("request.demo"), "queued");
    EXPECT_EQ(ledger_count(), events);
    EXPECT_EQ(submits(), std::vector<std::string>{});
}

TEST_F(PellionPass, AStaleHeadIsEndedAndTheNextTurnRunsInTheSamePass) {
    queue_turn("request.first");
    later(1);
    queue_turn("request.second");
    // The WHERE keeps the second turn current. Without it both turns would be voided and none
    // would run.
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET account_generation=account_generation-1"
                         " WHERE request_id='request.first'"));
    // One call does both: ending the stale head does not use up the single launch of the pass.
    ASSERT_TRUE(pass());
    EXPECT_EQ(state("request.first"), "voided_by_revocation");
    EXPECT_EQ(state("request.second"), "running");
}

// A head whose own row can never move (its request stream was archived, its
// sealed request does not open, its seat is half written) ends "blocked" and the
// turn behind it runs; with its stream gone it ends without a status event.
TEST_F(PellionPass, AHeadThatCanNeverRunEndsBlockedAndTheNextTurnRuns) {
    struct Case {
        const char* name;
        const char* breaks;
        // Null leaves the summary text unchecked.
        const char* summary;
        // False when no status event can be written, in which case terminal_receipt_id stays NULL.
        bool status_event;
    };
    // The statements name head1, head2 and head3 literally, matching the counter in the loop.
    // Reordering or inserting a case means renumbering these ids.
    const Case cases[] = {
        {"request stream archived", "DELETE FROM ombrel_continuity_ledger WHERE event_id='event.phone.request.head1'",
         "Pellion lifecycle request stream is unavailable", false},
        {"request does not open", "UPDATE pellion_remote_turns SET protected_request_json='orvel-field:v3:broken'"
                                  " WHERE request_id='request.head2'",
         nullptr, true},
        {"half seat", "UPDATE pellion_remote_turns SET runtime_id='runtime.pellion.codex' WHERE request_id='request.head3'",
         "Pellion remote turn has a partially persisted local execution seat", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string head = "request.head" + std::to_string(n), next = "request.next" + std::to_string(n);
        queue_turn(head);
        // The broken turn must be the older one, or the healthy turn could run first and prove
        // nothing about passing a dead head.
        later(1);
        queue_turn(next);
        ASSERT_TRUE(db().execute(c.breaks));
        host_ = testing::ScriptedPellionHost{};
        const auto more = pass();
        ASSERT_TRUE(more) << more.error();
        EXPECT_EQ(state(head), "blocked");
        if (c.summary) { EXPECT_EQ(turn_column(head, "error_summary"), c.summary); }
        EXPECT_EQ(turn_column(head, "terminal_receipt_id") != "NULL", c.status_event);
        // The turn launched by an earlier case is still running at this point, and it does not
        // stop this launch.
        EXPECT_EQ(state(next), "running");
        later(1);
    }
}

TEST_F(PellionPass, StaleActivationsAreRejectedEightPerPassOldestFirst) {
    for (int i = 0; i < 20; ++i) {
        char id[32];
        // Zero padding makes the text order of the ids agree with the order of creation, n00 to
        // n19, so n02 does not sort behind n10.
        std::snprintf(id, sizeof id, "activation.n%02d", i);
        ASSERT_TRUE(apply({store_phone_event(activation_request(id))}));
    }
    // Archiving the binding after the requests were filed makes all twenty stale at once.
    ASSERT_TRUE(db().run("UPDATE pellion_thread_bindings SET archived=1"));
    std::vector<bool> more;
    for (int i = 0; i < 3; ++i) more.push_back(pass().value());
    // Twenty at eight per pass leave twelve, then four, then none, so the first two passes report
    // more work and the third does not.
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations WHERE status='rejected' AND receipt_id IS NOT NULL"), 20);
    ASSERT_EQ(rung.size(), 20u);
    EXPECT_EQ(rung.front(), pellion_activation_receipt_event_id(authority_.active_account_ref, "activation.n00"));
    EXPECT_EQ(rung.back(), pellion_activation_receipt_event_id(authority_.active_account_ref, "activation.n19"));
}

TEST_F(PellionPass, ACurrentActivationIsAcceptedAndItsReceiptAdmitsATurn) {
    ASSERT_TRUE(apply({store_phone_event(activation_request())}));
    EXPECT_EQ(pass().value(), false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations WHERE status='accepted'"), 1);
    // Uses the receipt that the pass itself wrote as the cause of the next turn. This ties the two
    // halves together: a receipt id the intake did not recognise would keep the turn from queuing.
    receipt_id_ = db().query_scalar<std::string>("SELECT receipt_id FROM pellion_activations").value();
    queue_turn("request.demo");
    ASSERT_TRUE(pass());
    EXPECT_EQ(state("request.demo"), "running");
}

// Signed out is a normal state: the pass has nothing to do and reports no failure
// (which the coordinator would print and retry) and changes nothing.
TEST_F(PellionPass, SignedOutThePassWaitsQuietlyForTheSignIn) {
    // Work is waiting before the sign-out, so an idle answer from the pass cannot come from an
    // empty queue.
    queue_turn("request.demo");
    workspace_.sign_out();
    const auto before = state("request.demo");
    auto quiet = pass();
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(*quiet);
    EXPECT_EQ(state("request.demo"), before);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Another connection writing while a pass runs makes the pass wait for the lock
// (its writes begin immediate) instead of failing on a stale read snapshot.
TEST_F(PellionPass, AnotherWriterMakesThePassWaitRatherThanFail) {
    queue_turn("request.demo");
    auto other = open_workspace_db(workspace_.root()).value();
    // The write lock is taken before the pass starts, so the pass is certain to meet it unless the
    // release comes first.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    // Changes no value but is still a write, so the commit moves the database on from any snapshot
    // read earlier.
    ASSERT_TRUE(other.run("UPDATE pellion_remote_turns SET updated_at=updated_at"));
    std::thread release([&] {
        // The delay has to stay below the busy timeout of the connection the pass opens, or
        // waiting would end in an error.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)other.execute("COMMIT");
    });
    const auto more = pass();
    // Joined before the assertion, because ASSERT_TRUE returns on failure and destroying a thread
    // that is still joinable terminates the program.
    release.join();
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(state("request.demo"), "running");
}

}  // namespace
}  // namespace orvel
