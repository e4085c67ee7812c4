/*
 * Tests how a submitted turn is judged: refused, recognised as a duplicate, queued, started at
 * once, or used to steer a running one. Most tests pass in recorded dispatch and interrupt
 * actions, which note the call and change the session as a real start or stop would, so the gate's
 * later decisions see believable state. Local and phone submissions go through separate entry
 * points with different rules for a busy or failed session. The last tests use the default actions
 * with a fake command-line program and wait for the turn to settle. Error texts are compared word
 * for word.
 */
#include "pellion/turns/pellion_submission_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "pellion/pellion_state_file.h"
#include "pellion/pellion_turn_fixture.h"
#include "test_paths.h"
#include "pellion/turns/pellion_turn_stops.h"

namespace orvel {
namespace {

using testing::pellion_queued_turn;

constexpr std::string_view kRequest = "0f3c8a52-7e61-4d2b-9a47-5b1e2c3d4f60";

// What the gate decided, without starting anything.
struct RecordedCall {
    std::string what;  // "dispatch" or "interrupt"
    std::string text;
    std::optional<std::string> request_id;
    // Request ids of the queued turns handed over with a dispatch; empty when the new instruction
    // itself is started.
    std::vector<std::string> batch;
};

class PellionSubmissionGate : public testing::PellionTurnTest {
protected:
    PellionSubmissionActions recording() {
        PellionSubmissionActions actions;
        actions.dispatch = [this](PellionRuntime& host, std::string_view session_id, std::string_view text,
                                  const std::vector<PellionAttachment>&, const std::optional<std::string>& request_id,
                                  const std::vector<QueuedTurn>& batch,
                                  const std::optional<PellionLaunchExpectation>&) -> Status {
            // `request_id` is set when the new submission is what starts, and is what gets
            // remembered as accepted below.
            RecordedCall call{"dispatch", std::string(text), request_id, {}};
            for (const auto& turn : batch) call.batch.push_back(turn.request_id);
            // Copied, not moved, because the erase below still looks up ids in `call.batch`.
            calls.push_back(call);
            // The started turn makes the session work, as the real turn start does.
            auto guard = host.state_lock.lock();
            auto& record = host.store.sessions.at(std::string(session_id));
            record.session.status = "working";
            // Removes just the turns in the batch. A queued turn that was left out of it stays
            // pending, and the tests count on that in `queued_count`.
            std::erase_if(record.pending_turns, [&](const QueuedTurn& turn) {
                return std::find(call.batch.begin(), call.batch.end(), turn.request_id) != call.batch.end();
            });
            // This is what lets the gate answer a second submission with the same id as a
            // duplicate once the turn has left the queue.
            if (request_id) remember_accepted_pellion_request_id(record, *request_id);
            return {};
        };
        actions.interrupt = [this](PellionRuntime& host, std::string_view session_id, std::string_view summary) -> Status {
            calls.push_back({"interrupt", std::string(summary), std::nullopt, {}});
            auto guard = host.state_lock.lock();
            // A steer dispatches right after the interrupt, so the session must no longer look
            // busy by then.
            host.store.sessions.at(std::string(session_id)).session.status = "idle";
            return {};
        };
        return actions;
    }
    // The spaces around the text are there on purpose: tests expect "do it" to arrive. The last
    // member is the phone's continuity context, left unset for a local submission.
    PellionSubmission submission(std::string disposition = "queue") {
        return PellionSubmission{"ses-1", "  do it  ", {}, std::move(disposition), std::string(kRequest), std::nullopt};
    }
    std::vector<RecordedCall> calls;
};

TEST_F(PellionSubmissionGate, DecisionTable) {
    struct Row {
        const char* name;
        std::string status;
        std::vector<QueuedTurn> pending;
        std::string disposition;
        bool phone;
        std::string outcome;  // status word, or the error text
        std::vector<std::string> calls;
    };
    const std::string phone_refused = "Pellion session changed before remote provider launch; local work was preserved.";
    // Steering interrupts a working session, but on an idle one it starts the turn just as queue
    // does. When older turns are pending, the new one is reported as queued although a dispatch
    // happens, because the dispatch is for the older ones. A phone is stricter than local use: a
    // working session is refused instead of queued, and a failed one is refused instead of
    // started.
    std::vector<Row> rows = {
        {"switching", "switching", {}, "queue", false, "Pellion is switching models; submit again when the switch finishes.", {}},
        {"working queue", "working", {}, "queue", false, "queued", {}},
        {"working steer", "working", {}, "steer", false, "steered", {"interrupt", "dispatch"}},
        {"idle", "idle", {}, "queue", false, "started", {"dispatch"}},
        {"idle steer", "idle", {}, "steer", false, "started", {"dispatch"}},
        {"failed", "failed", {}, "queue", false, "started", {"dispatch"}},
        {"idle pending", "idle", {pellion_queued_turn("q1", "old")}, "queue", false, "queued", {"dispatch"}},
        {"phone idle", "idle", {}, "queue", true, "started", {"dispatch"}},
        {"phone resting pending", "resting", {pellion_queued_turn("q1", "old")}, "queue", true, "queued", {"dispatch"}},
        {"phone working", "working", {}, "queue", true, phone_refused, {}},
        {"phone failed", "failed", {}, "queue", true, phone_refused, {}},
    };
    for (const auto& row : rows) {
        calls.clear();
        auto& record = session();
        // Replaces the whole record, not just its status. An accepted request id left by an
        // earlier row would turn the next submission with the same id into a duplicate.
        record = testing::pellion_turn_session("ses-1", "account.42", project().string());
        record.session.status = row.status;
        record.pending_turns = row.pending;
        ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
        auto input = submission(row.disposition);
        Result<PellionSubmitResult> result;
        if (row.phone) {
            // A phone may use a plain identifier here, while a local submission needs the UUID
            // form.
            input.request_id = "phone-req-1";
            // Names the runtime and model the phone expects the session to use; a mismatch is
            // refused before anything starts.
            input.continuity = ContinuityTurnContext{"runtime.pellion.claude-code", "claude-fable-5"};
            result = submit_remote_pellion_turn(*runtime, input, recording());
        } else {
            result = submit_pellion_turn(*runtime, input, recording());
        }
        if (row.outcome == "queued" || row.outcome == "started" || row.outcome == "steered") {
            ASSERT_TRUE(result) << row.name << ": " << result.error();
            EXPECT_EQ(result->status, row.outcome) << row.name;
            // Compared with the queue after the call. In the "idle pending" row q1 leaves with the
            // dispatch and the new turn joins, so the count is 1.
            EXPECT_EQ(result->queued_count, session().pending_turns.size()) << row.name;
        } else {
            ASSERT_FALSE(result) << row.name;
            EXPECT_EQ(result.error(), row.outcome) << row.name;
        }
        std::vector<std::string> seen;
        for (const auto& call : calls) seen.push_back(call.what);
        EXPECT_EQ(seen, row.calls) << row.name;
    }
}

TEST_F(PellionSubmissionGate, ThePendingBatchRunsFirstAndTheNewTurnQueuesBehindIt) {
    session().pending_turns = {pellion_queued_turn("q1", "old"), pellion_queued_turn("q2", "older", "wo")};
    auto result = submit_pellion_turn(*runtime, submission(), recording()).value();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].batch, std::vector<std::string>{"q1"});
    // q1 went out in the batch, q2 stayed behind and the new turn was added after it, which makes
    // two.
    EXPECT_EQ(result, (PellionSubmitResult{std::string(kRequest), "queued", 2}));
    EXPECT_EQ(session().pending_turns.back().text, "do it");
}

TEST_F(PellionSubmissionGate, DuplicatesAndDeferralsWriteNoTurnTwice) {
    auto first = submit_pellion_turn(*runtime, submission(), recording()).value();
    EXPECT_EQ(first.status, "started");
    EXPECT_EQ(calls[0].text, "do it");
    EXPECT_EQ(calls[0].request_id, std::string(kRequest));
    auto again = submission();
    // The spaces are trimmed before the id is compared, and the result carries the bare id.
    again.request_id = " " + std::string(kRequest) + " ";
    auto duplicate = submit_pellion_turn(*runtime, again, recording()).value();
    EXPECT_EQ(duplicate, (PellionSubmitResult{std::string(kRequest), "duplicate", 0}));
    EXPECT_EQ(calls.size(), 1u);

    // The recorded dispatch left the session working, where a new turn would be queued anyway. Set
    // back to idle, it is the headroom reading that decides.
    session().session.status = "idle";
    pellion_turn_host(*runtime).measure_headroom = [] {
        // With the second figure at 1 GiB the turn is held back. The warning test near the end
        // gives 5 GiB there, and its turn starts.
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 1ull << 30, 1ull << 40, 1ull << 40});
    };
    auto deferred_input = submission();
    // A fresh id, because the earlier one has been accepted and would be answered as a duplicate.
    // 32 hex digits without hyphens are a valid form too.
    deferred_input.request_id = "11111111222233334444555555555555";
    auto deferred = submit_pellion_turn(*runtime, deferred_input, recording()).value();
    EXPECT_EQ(deferred.status, "queued");
    EXPECT_EQ(deferred.queued_count, 1u);
    // This turn was queued but not dispatched, so a duplicate has to be recognised from the queue
    // as well as from the accepted ids.
    EXPECT_EQ(submit_pellion_turn(*runtime, deferred_input, recording())->status, "duplicate");
    EXPECT_EQ(session().pending_turns.size(), 1u);
    EXPECT_EQ(session().session.last_line, "Queued — waiting for safe system resources");
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PellionSubmissionGate, Refusals) {
    struct Case {
        // Changes one field of a submission that is otherwise accepted, so the error can be put
        // down to that field.
        std::function<void(PellionSubmission&)> arrange;
        std::string error;
    };
    // The disposition must match exactly, in case and without spaces, unlike the text and the
    // request id, which are trimmed.
    std::vector<Case> cases = {
        {[](auto& s) { s.disposition = "Queue"; }, "Choose queue or steer for this Pellion submission."},
        {[](auto& s) { s.disposition = " queue"; }, "Choose queue or steer for this Pellion submission."},
        {[](auto& s) { s.text = "   "; }, "Pellion needs an instruction or attachment."},
        {[](auto& s) { s.request_id = "abc"; }, "Pellion submission request identifier is invalid."},
        {[](auto& s) { s.session_id = "ses-other"; }, "Pellion session was not found."},
    };
    for (const auto& c : cases) {
        auto input = submission();
        c.arrange(input);
        auto result = submit_pellion_turn(*runtime, input, recording());
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(calls.empty());

    // A steer whose runtime is not ready leaves the running turn alone.
    session().session.status = "working";
    // Moves the session to a model that runs on Codex, which is why the refusal names it.
    session().session.model_id = "gpt-5.6-sol";
    set_ready(false);
    // Readiness has to be checked before the interrupt: in the other order the running turn would
    // be stopped with nothing able to take its place.
    EXPECT_EQ(submit_pellion_turn(*runtime, submission("steer"), recording()).error(),
              "Codex is offline or not ready on this computer. The current run was left untouched.");
    EXPECT_TRUE(calls.empty());

    // The 65th queued turn is refused.
    set_ready(true);
    // Fills the queue directly up to the limit of 64. The session is still working from the step
    // above, so the next submission could do nothing but queue.
    for (int i = 0; i < 64; ++i) session().pending_turns.push_back(pellion_queued_turn("q" + std::to_string(i), "t"));
    EXPECT_EQ(submit_pellion_turn(*runtime, submission(), recording()).error(),
              "Pellion already has 64 queued turns. Wait for one to start before adding another.");
}

TEST_F(PellionSubmissionGate, AnAttachmentAloneIsReviewed) {
    testing::write_file(project() / "notes.txt", "abc");
    auto input = submission();
    input.text = "  ";
    // The text is blank, so the attachment is all this submission has, and the gate supplies the
    // instruction itself.
    input.attachments.push_back({"a1", "notes.txt", (project() / "notes.txt").string(), "file", std::nullopt, 3});
    ASSERT_TRUE(submit_pellion_turn(*runtime, input, recording()));
    EXPECT_EQ(calls.at(0).text, "Review the attached item(s).");
}

// The records come from the page: what the disk does not confirm never reaches the queue.
TEST_F(PellionSubmissionGate, AttachmentsAreCheckedOnDiskBeforeAnythingIsQueuedOrStarted) {
    testing::write_file(project() / "real.txt", "abc");
    const PellionAttachment real{"a1", "real.txt", (project() / "real.txt").string(), "file", std::nullopt, 3};
    struct Case {
        std::vector<PellionAttachment> attachments;
        std::string error;
    };
    // /dev/null exists but is neither a regular file nor a folder, so a check for existence alone
    // would let it through. In the last case the 21 entries are all the same good file, which
    // leaves the limit of 20 as the one reason to refuse. The messages use the attachment's name,
    // not its path.
    const std::vector<Case> cases = {
        {{PellionAttachment{"a2", "gone.txt", (project() / "gone.txt").string(), "file", std::nullopt, 3}},
         "Attachment no longer exists: gone.txt"},
        {{PellionAttachment{"a3", "null", "/dev/null", "file", std::nullopt, 0}},
         "Attachment is not a regular file or folder: null"},
        {std::vector<PellionAttachment>(21, real), "Pellion accepts at most 20 attachments per turn."},
    };
    for (const auto& c : cases) {
        auto input = submission();
        input.attachments = c.attachments;
        EXPECT_EQ(submit_pellion_turn(*runtime, input, recording()).error(), c.error);
        // The same submission is tried on both routes: an idle session would start it and a
        // working one would queue it, and neither may skip the check.
        session().session.status = "working";
        EXPECT_EQ(submit_pellion_turn(*runtime, input, recording()).error(), c.error);
        session().session.status = "idle";
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(session().pending_turns.empty());

    // A file that exists is handed on in its canonical form with its size from disk.
    auto input = submission();
    auto relative = real;
    // The extra "." and the size of 999 are what a caller claims. The queue must hold the
    // canonical path and the 3 bytes found on disk.
    relative.path = (project() / "." / "real.txt").string();
    relative.size_bytes = 999;
    input.attachments = {relative};
    // A working session makes the turn wait in the queue, where its attachment can be inspected.
    session().session.status = "working";
    ASSERT_TRUE(submit_pellion_turn(*runtime, input, recording()));
    ASSERT_EQ(session().pending_turns.size(), 1u);
    const auto& queued = session().pending_turns.front().attachments.at(0);
    EXPECT_EQ(queued.path, std::filesystem::canonical(project() / "real.txt").string());
    EXPECT_EQ(queued.size_bytes, 3u);
}

TEST_F(PellionSubmissionGate, AFencedPhoneRequestIsRefusedBeforeTheLookup) {
    // No session with this id exists, so an answer other than "not found" proves that the fence is
    // looked at before the session.
    ASSERT_TRUE(set_pellion_cancellation_fence(*runtime, "account.42", "ses-gone", "phone-req-1"));
    auto input = submission();
    input.session_id = "ses-gone";
    input.request_id = "phone-req-1";
    input.continuity = ContinuityTurnContext{"runtime.pellion.claude-code", "claude-fable-5"};
    EXPECT_EQ(submit_remote_pellion_turn(*runtime, input, recording()).error(), pellion_fenced_request_text);
    // The same request id isn't fenced here, since the fence was set for the other session. The
    // refusal now comes from the runtime, which differs from the session's claude-code.
    input.session_id = "ses-1";
    input.continuity = ContinuityTurnContext{"runtime.pellion.codex", "claude-fable-5"};
    EXPECT_EQ(submit_remote_pellion_turn(*runtime, input, recording()).error(),
              "Pellion local model policy changed before remote submission.");
    EXPECT_TRUE(calls.empty());
}

// The earlier queued turns start first, so their text decides the model the phone's
// policy is checked against, not the new instruction's.
TEST_F(PellionSubmissionGate, TheFirstQueuedTurnRoutesWhileTurnsAreQueued) {
    // Under the adaptive policy the text picks the model. The queued "quick rename" leads to
    // claude-haiku-4-5, which is what the phone names, so the submission is accepted although its
    // own text would lead elsewhere.
    session().session.model_policy = "adaptive";
    session().pending_turns = {pellion_queued_turn("q1", "quick rename of the helper")};
    auto input = submission();
    input.text = "audit the release plan";
    input.request_id = "phone-req-1";
    input.continuity = ContinuityTurnContext{"runtime.pellion.claude-code", "claude-haiku-4-5"};
    auto queued = submit_remote_pellion_turn(*runtime, input, recording());
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(queued->status, "queued");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].batch, std::vector<std::string>{"q1"});

    // With nothing queued the instruction itself routes.
    calls.clear();
    // A new record is needed because the first half left the session working, with the phone's
    // turn in its queue.
    session() = testing::pellion_turn_session("ses-1", "account.42", project().string());
    session().session.model_policy = "adaptive";
    input.request_id = "phone-req-2";
    // Same text and same expected model as before, but with no older turn to route by, "audit the
    // release plan" leads to claude-fable-5 and the phone's haiku no longer matches.
    EXPECT_EQ(submit_remote_pellion_turn(*runtime, input, recording()).error(),
              "Pellion local model policy changed before remote submission.");
    input.continuity->model_id = "claude-fable-5";
    // Reuses the id that was just refused and still starts: a refusal doesn't mark a request id as
    // accepted.
    EXPECT_EQ(submit_remote_pellion_turn(*runtime, input, recording())->status, "started");
}

TEST_F(PellionSubmissionGate, SignedOutNothingIsLetInOrStarted) {
    // Signs the account out on disk while memory still holds its id.
    ASSERT_TRUE(testing::write_workspace_account(root.path() / "workspace", std::nullopt));
    const std::string denied(kAccountAuthoritySignInRequired);
    session().pending_turns = {pellion_queued_turn("q1", "old")};
    ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    // A full copy, so any change to a status, an event, a counter or the queue shows up in the
    // comparison at the end.
    const auto before = runtime->store;
    // In the first round memory still says signed in and the disk doesn't, so the refusal must
    // come from the disk. In the second both are signed out.
    for (bool memory_signed_in : {true, false}) {
        if (!memory_signed_in) memory->active_account_id.reset();
        EXPECT_EQ(submit_pellion_turn(*runtime, submission(), recording()).error(), denied);
        EXPECT_EQ(send_pellion_turn(*runtime, "ses-1", "hi", {}, recording()).error(), denied);
        // The queued dispatch a finished turn or a resumed queue makes.
        EXPECT_EQ(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "", {}, std::nullopt, session().pending_turns,
                                                    std::nullopt)
                      .error(),
                  denied);
        EXPECT_EQ(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "direct", {}, std::nullopt, {}, std::nullopt)
                      .error(),
                  denied);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(runtime->store, before);
}

TEST(PellionSubmissionIds, RequestIdForms) {
    // Accepted are 32 plain hex digits or the hyphenated form, in either case; the hyphenated form
    // may also stand in braces or after a `urn:uuid:` prefix.
    for (const char* good : {"0f3c8a527e614d2b9a475b1e2c3d4f60", "0F3C8A52-7E61-4D2B-9A47-5B1E2C3D4F60",
                             "{0f3c8a52-7e61-4d2b-9a47-5b1e2c3d4f60}", "urn:uuid:0f3c8a52-7e61-4d2b-9a47-5b1e2c3d4f60",
                             "URN:UUID:0f3c8a52-7e61-4d2b-9a47-5b1e2c3d4f60"})
        EXPECT_TRUE(is_pellion_submission_request_id(good)) << good;
    // Length alone isn't enough: the fourth string has 36 characters with a hyphen in the wrong
    // place. Braces around the form without hyphens are refused.
    for (const char* bad : {"abc", "", "0f3c8a52-7e61-4d2b-9a47-5b1e2c3d4f6", "0f3c8a527e61-4d2b-9a47-5b1e2c3d4f60-",
                            "{0f3c8a527e614d2b9a475b1e2c3d4f60}"})
        EXPECT_FALSE(is_pellion_submission_request_id(bad)) << bad;
    // Pins the bounds: 3 characters pass and 2 fail, 128 pass and 129 fail. The first character
    // must be a lowercase letter, so "Abc" and "9bc" fail, while digits and `. : _ -` are fine
    // later on.
    for (const std::string& good : {std::string("abc"), std::string("a.b:c_d-9"), std::string(128, 'a')})
        EXPECT_TRUE(is_pellion_contract_identifier(good)) << good;
    for (const char* bad : {"ab", "Abc", "9bc", "a b", "a/b"}) EXPECT_FALSE(is_pellion_contract_identifier(bad)) << bad;
    EXPECT_FALSE(is_pellion_contract_identifier(std::string(129, 'a')));
}

TEST(PellionSubmissionIds, ResultJsonKeepsItsKeyOrder) {
    // Sorted keys would put `queuedCount` first, so the text can't come from a JSON object that
    // orders its members by name.
    EXPECT_EQ(PellionSubmitResult_to_json_text({"r", "queued", 3}), R"({"requestId":"r","status":"queued","queuedCount":3})");
}

// The low-resource warning is a note on the session: when it cannot be saved the
// turn still starts, and the note is simply missing.
TEST_F(PellionSubmissionGate, AWarningThatCannotBeSavedStillStartsTheTurn) {
    write_fake_cli("fake-claude",
                   "cat '" + std::string(ORVEL_PELLION_FIXTURES) + "/claude-stream-json-text.jsonl'");
    pellion_turn_host(*runtime).measure_headroom = [] {
        // 5 GiB in the second place is enough to start a turn but low enough to bring up the
        // warning.
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 5ull << 30, 1ull << 40, 1ull << 40});
    };
    static int saves;
    // Reset on a line of its own because the initialiser of a static runs once; when the test is
    // repeated in one process the count would otherwise carry on.
    saves = 0;
    set_pellion_save_fault_for_testing([](PellionSaveStep step) -> std::optional<std::string> {
        // Fails just the first save to reach staging, the one carrying the warning. Later saves go
        // through, so the turn can still record its progress and its end.
        if (step == PellionSaveStep::stage && saves++ == 0) return "No space left on device";
        return std::nullopt;
    });
    auto sent = send_pellion_turn(*runtime, "ses-1", "say hi", {});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, "started");
    // Comes before the lock is taken, since the turn needs that lock to finish its work on the
    // session.
    ASSERT_TRUE(wait_until_settled());
    auto guard = runtime->state_lock.lock();
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().events.back().value("outcome", ""), "ok");
}

// The job folders a turn needs cannot be made: the turn says which, in the host's words.
TEST_F(PellionSubmissionGate, AJobFolderThatCannotBeMadeIsNamedInTheTurnsFailure) {
    write_fake_cli("fake-claude",
                   "cat '" + std::string(ORVEL_PELLION_FIXTURES) + "/claude-stream-json-text.jsonl'");
    // A file where the jobs folder belongs.
    const auto jobs = runtime->paths.runtime_folder / "jobs";
    std::filesystem::remove_all(jobs);
    // A plain file in that place makes creating the folder fail whatever permissions the test runs
    // with, where a read-only folder wouldn't stop a privileged user.
    write_file(jobs, "not a folder");
    auto sent = send_pellion_turn(*runtime, "ses-1", "say hi", {});
    // The failure may come back from the send itself or appear once the turn has started, so both
    // are accepted, and a started turn has to settle before its last line is read.
    if (sent) {
        ASSERT_TRUE(wait_until_settled());
    }
    auto guard = runtime->state_lock.lock();
    const std::string said = sent ? session().session.last_line.value_or("") : sent.error();
    EXPECT_NE(said.find("Pellion could not create the background-job requests directory: "), std::string::npos) << said;
}

}  // namespace
}  // namespace orvel
