/*
 * Decides what becomes of a submitted turn: refused, reported as a duplicate, queued, or
 * dispatched, at once or after interrupting the running one. The local and phone entry points
 * accept different request ids, then share one gate function that holds the submission gate from
 * its first look at the session to its result. That function copies what it needs from the session
 * record, closes the record and decides on the copy. The enqueue helpers open the record again and
 * check it afresh, because a run can end in between.
 */
#include "pellion/turns/pellion_submission_gate.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "pellion/attachments/pellion_attachments.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/queue/pellion_queue_edits.h"
#include "pellion/queue/pellion_resource_records.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/turns/pellion_session_workspace.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_outcomes.h"
#include "pellion/turns/pellion_turn_start.h"
#include "pellion/turns/pellion_turn_stops.h"

namespace orvel {

namespace {

// The 64 here and the two checks for more than 63 waiting turns state one limit and have to change
// together: with 63 waiting one more is taken, with 64 the next is refused.
constexpr std::string_view pellion_queue_full_text =
    "Pellion already has 64 queued turns. Wait for one to start before adding another.";

QueuedTurn new_plain_queued_turn(std::string_view request_id, std::string_view instruction,
                                 const std::vector<PellionAttachment>& attachments) {
    QueuedTurn turn;
    turn.request_id = std::string(request_id);
    turn.text = std::string(instruction);
    turn.attachments = attachments;
    turn.queued_at = unix_time_millis_now();
    return turn;
}

// Copied out while the session record is open, so that routing, interrupt and dispatch do not need
// to hold it. The copy can be out of date by the time it is used.
struct PellionGateSnapshot {
    bool duplicate = false;
    std::string status;
    std::uint64_t queued = 0;
    std::string model_id;
    std::string model_policy;
    PellionSessionWorkspace workspace;
    std::vector<QueuedTurn> next_batch;
};

// Appends the plain turn behind the queue and remembers its request id; the new count.
std::uint64_t append_plain_pellion_turn(SessionRecord& record, std::string_view request_id, std::string_view instruction,
                                        const std::vector<PellionAttachment>& attachments) {
    record.pending_turns.push_back(new_plain_queued_turn(request_id, instruction, attachments));
    // Without this, a retry with the same id would pass the duplicate check and be queued twice.
    remember_accepted_pellion_request_id(record, request_id);
    return record.session.queued_count = record.pending_turns.size();
}

}  // namespace

std::string PellionSubmitResult_to_json_text(const PellionSubmitResult& result) {
    nlohmann::ordered_json value{
        {"requestId", result.request_id}, {"status", result.status}, {"queuedCount", result.queued_count}};
    // Bytes that are not valid UTF-8 are replaced on output; with the library's default handler
    // dump would throw on them.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PellionSubmissionActions default_pellion_submission_actions() {
    return {dispatch_next_pellion_queued_turn, interrupt_pellion_session};
}

Result<std::optional<std::uint64_t>> enqueue_pellion_turn(PellionRuntime& runtime, std::string_view session_id,
                                                          std::string_view disposition, bool after_dispatch,
                                                          std::string_view request_id, std::string_view instruction,
                                                          const std::vector<PellionAttachment>& attachments) {
    auto access = TRY(open_pellion_session_access(runtime));
    auto* record = TRY(access.session(session_id));
    // Not queued is an empty optional, not an error, and the caller chooses what to do next. A
    // steer on a working session stops here when after_dispatch is false and goes on to the queue
    // when it is true.
    if (record->session.status != "working" || (disposition != "queue" && !after_dispatch))
        return std::optional<std::uint64_t>{};
    if (record->pending_turns.size() > 63) return fail(std::string(pellion_queue_full_text));
    std::uint64_t count = 0;
    TRY(access.change([&](PellionStore& store) -> Status {
        count = append_plain_pellion_turn(store.sessions.at(std::string(session_id)), request_id, instruction, attachments);
        return {};
    }));
    return std::optional<std::uint64_t>{count};
}

// Unlike enqueue_pellion_turn this ignores the session's status, so an idle session gets a queued
// turn too, and the reason is recorded in the same change as the turn.
Result<std::uint64_t> enqueue_resource_deferred_pellion_turn(PellionRuntime& runtime, std::string_view session_id,
                                                             std::string_view request_id, std::string_view instruction,
                                                             const std::vector<PellionAttachment>& attachments,
                                                             std::string_view reason) {
    auto access = TRY(open_pellion_session_access(runtime));
    auto* record = TRY(access.session(session_id));
    const auto& accepted = record->accepted_request_ids;
    // A repeated id is answered with the present queue length. This comes before the limit check,
    // so a retry succeeds even when 64 turns are waiting.
    if (std::find(accepted.begin(), accepted.end(), request_id) != accepted.end()) return record->pending_turns.size();
    if (record->pending_turns.size() > 63) return fail(std::string(pellion_queue_full_text));
    std::uint64_t count = 0;
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& changed = store.sessions.at(std::string(session_id));
        count = append_plain_pellion_turn(changed, request_id, instruction, attachments);
        record_pellion_resource_pressure(changed, reason, true);
        return {};
    }));
    return count;
}

Result<PellionSubmitResult> gate_pellion_submission(PellionRuntime& runtime, const PellionSubmission& submission,
                                                    const PellionSubmissionActions& actions) {
    if (submission.disposition != "queue" && submission.disposition != "steer")
        return fail("Choose queue or steer for this Pellion submission.");
    // The records come over IPC: only what the disk confirms reaches the queue and the runtime.
    const auto attachments = TRY(prepare_pellion_attachments(submission.attachments));
    std::string instruction(trim_unicode_whitespace(submission.text));
    if (instruction.empty()) {
        if (attachments.empty()) return fail("Pellion needs an instruction or attachment.");
        instruction = "Review the attached item(s).";
    }
    // The trimmed id is the one compared, passed on and returned, so surrounding spaces do not
    // make a retry look like a new request.
    const std::string request_id(trim_unicode_whitespace(submission.request_id));
    auto& host = pellion_turn_host(runtime);
    // Measured before the gate is locked, so other submissions do not wait for it; the result is
    // used only after the duplicate check.
    auto resources = check_pellion_resource_headroom(runtime, host.measure_headroom, 0);

    // Held until the function returns, so two submissions cannot both read the session before
    // either acts on it. The functions that change the fence take this gate too, so a fence cannot
    // appear between the check below and the dispatch.
    auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));
    PellionGateSnapshot snapshot;
    {
        auto access = TRY(open_pellion_session_access(runtime));
        if (TRY(is_pellion_request_fenced(runtime, access.account_ref(), submission.session_id, request_id)))
            return fail(std::string(pellion_fenced_request_text));
        auto* record = TRY(access.session(submission.session_id));
        const auto& accepted = record->accepted_request_ids;
        snapshot.duplicate = std::find(accepted.begin(), accepted.end(), request_id) != accepted.end();
        snapshot.status = record->session.status;
        snapshot.queued = record->pending_turns.size();
        snapshot.model_id = record->session.model_id;
        snapshot.model_policy = record->session.model_policy;
        snapshot.workspace = TRY(resolve_pellion_session_workspace(record->session));
        snapshot.next_batch = take_next_pellion_queued_batch(record->pending_turns);
    }
    if (snapshot.duplicate) return PellionSubmitResult{request_id, "duplicate", snapshot.queued};

    // A denial postpones the turn instead of refusing it, whatever the disposition, and returns
    // before a model is chosen.
    if (resources.kind == PellionAssessmentKind::denial) {
        auto count = TRY(enqueue_resource_deferred_pellion_turn(runtime, submission.session_id, request_id, instruction,
                                                                attachments, resources.text));
        return PellionSubmitResult{request_id, "queued", count};
    }
    // A warning that cannot be written down does not hold the turn back.
    if (resources.kind == PellionAssessmentKind::warning)
        record_pellion_low_resource_warning(runtime, submission.session_id, resources.text);

    CodingSession routed;
    routed.model_id = snapshot.model_id;
    routed.model_policy = snapshot.model_policy;
    // Earlier queued turns run first, so their text picks the model they start on.
    const auto& routing_text = snapshot.next_batch.empty() ? instruction : snapshot.next_batch.front().text;
    const auto model = TRY(route_pellion_model_adaptively(runtime, routed, routing_text));
    const auto kind = pellion_runtime_kind_for_model(model);
    if (kind == PellionRuntimeKind::hermes) return fail("The selected Pellion model is not supported.");
    const std::string label(pellion_runtime_kind_label(kind));
    // A lambda, so readiness is asked only where it is used: before an interrupt and before
    // waiting turns are sent. A plain start skips it.
    auto is_ready = [&] { return is_known_pellion_runtime_ready(runtime, kind); };

    std::string word = "started";
    bool idle_branch = false;
    if (submission.continuity) {
        if (submission.continuity->model_id != model ||
            submission.continuity->model_policy_key != "runtime.pellion." + std::string(pellion_runtime_kind_id(kind)))
            return fail("Pellion local model policy changed before remote submission.");
        // Keeps a continuity turn from interrupting a run on this computer, even when its
        // disposition is "steer".
        if (snapshot.status != "idle" && snapshot.status != "resting")
            return fail("Pellion session changed before remote provider launch; local work was preserved.");
        idle_branch = true;
    } else if (snapshot.status == "switching") {
        return fail("Pellion is switching models; submit again when the switch finishes.");
    } else if (snapshot.status == "working") {
        bool steer = submission.disposition == "steer";
        // For "queue" an empty result can only mean that the session stopped working after the
        // snapshot. The turn then takes the steer path instead of being lost, and its result reads
        // "steered".
        if (!steer) {
            auto queued = TRY(enqueue_pellion_turn(runtime, submission.session_id, "queue", false, request_id,
                                                   instruction, attachments));
            if (queued) return PellionSubmitResult{request_id, "queued", *queued};
            steer = true;
        }
        // Asked before the interrupt, so the running turn is not stopped for a runtime that cannot
        // take the new one.
        if (!is_ready()) return fail(label + " is offline or not ready on this computer. The current run was left untouched.");
        TRY(actions.interrupt(runtime, submission.session_id, pellion_stop_summary_steer));
        word = "steered";
    } else {
        idle_branch = true;
    }

    // Waiting turns go first. With two queued turns on an idle session, the next batch is
    // dispatched and the new turn is queued if the session is working by then. If it is not,
    // control falls through to the ordinary dispatch below.
    if (idle_branch && snapshot.queued > 0) {
        if (!is_ready())
            return fail(label + " is offline or not ready on this computer. Existing queued turns were left untouched.");
        TRY(verify_pellion_session_folder(snapshot.workspace));
        if (snapshot.next_batch.empty()) return fail("Pellion queued-turn recovery state is invalid.");
        TRY(actions.dispatch(runtime, submission.session_id, "", {}, std::nullopt, snapshot.next_batch, std::nullopt));
        // after_dispatch is true, so a steer is queued here as well and does not interrupt the
        // batch just sent.
        auto queued = TRY(enqueue_pellion_turn(runtime, submission.session_id, submission.disposition, true, request_id,
                                               instruction, attachments));
        if (queued) return PellionSubmitResult{request_id, "queued", *queued};
    }

    std::optional<PellionLaunchExpectation> expectation;
    if (submission.continuity)
        expectation = PellionLaunchExpectation{submission.continuity->model_policy_key, submission.continuity->model_id};
    TRY(actions.dispatch(runtime, submission.session_id, instruction, attachments, request_id, {}, expectation));
    auto count = TRY(authorize_pellion_session_access(runtime, submission.session_id));
    return PellionSubmitResult{request_id, word, count};
}

bool is_pellion_submission_request_id(std::string_view text) {
    auto lowered = lower_ascii(text);
    std::string_view core = lowered;
    // Both wrappers must enclose the 36-character form: 45 - 9 = 36 and 38 - 2 = 36. A braced id
    // without hyphens has 34 characters, so nothing is stripped and the length check refuses it.
    // The prefix matches in either case because the text was lowered.
    if (core.size() == 45 && core.starts_with("urn:uuid:")) core.remove_prefix(9);
    else if (core.size() == 38 && core.front() == '{' && core.back() == '}') core = core.substr(1, 36);
    if (core.size() != 32 && core.size() != 36) return false;
    // The hyphens must separate groups of 8-4-4-4-12, so 36 characters grouped otherwise are
    // refused before parsing.
    if (core.size() == 36)
        for (std::size_t at : {8u, 13u, 18u, 23u})
            if (core[at] != '-') return false;
    return parse_pellion_uuid(core).has_value();
}

// The length is checked first because front() needs a non-empty text. "turn:42" passes, "Turn:42"
// and "4-turn" fail on the first character, and "ab" on its length.
bool is_pellion_contract_identifier(std::string_view text) {
    if (text.size() < 3 || text.size() > 128) return false;
    if (text.front() < 'a' || text.front() > 'z') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

Result<PellionSubmitResult> submit_pellion_turn(PellionRuntime& runtime, PellionSubmission submission,
                                                const PellionSubmissionActions& actions) {
    if (!is_pellion_submission_request_id(trim_unicode_whitespace(submission.request_id)))
        return fail("Pellion submission request identifier is invalid.");
    // The parameter is this function's own copy. Dropping the context keeps a local turn out of
    // the continuity branch, whatever the caller put there.
    submission.continuity.reset();
    return gate_pellion_submission(runtime, submission, actions);
}

Result<PellionSubmitResult> send_pellion_turn(PellionRuntime& runtime, std::string_view session_id,
                                              std::string_view text, std::vector<PellionAttachment> attachments,
                                              const PellionSubmissionActions& actions) {
    PellionSubmission submission;
    submission.session_id = std::string(session_id);
    submission.text = std::string(text);
    submission.attachments = std::move(attachments);
    submission.disposition = "queue";
    // A fresh id for each call means that sending the same text twice gives two turns, not a
    // duplicate.
    submission.request_id = new_uuid_v4_hyphenated();
    return submit_pellion_turn(runtime, std::move(submission), actions);
}

Result<PellionSubmitResult> submit_remote_pellion_turn(PellionRuntime& runtime, PellionSubmission submission,
                                                       const PellionSubmissionActions& actions) {
    if (!is_pellion_contract_identifier(trim_unicode_whitespace(submission.request_id)))
        return fail("Continuity requestId is not a contract identifier");
    return gate_pellion_submission(runtime, submission, actions);
}

}  // namespace orvel
