/*
 * Takes a work order from submission to a stored order and its queued turn, and starts the turn if
 * the session is free. Submission checks the request, measures resources, takes the submission
 * gate and reads the session. Then it goes one of two ways: under resource denial the order is
 * stored as waiting, otherwise a model is routed, the runtimes are checked and the order is
 * queued. The order and its turn share the request id, which is also what makes a repeated
 * submission harmless. Both enqueue functions add the pair in a single store change, so neither is
 * stored without the other.
 */
#include "pellion/queue/pellion_work_orders.h"

#include <algorithm>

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

namespace orvel {

namespace {

// The number in this text has to agree with the limit of 63 that both enqueue functions test.
constexpr std::string_view work_order_queue_full_text =
    "Pellion already has 64 queued turns. Wait for one to start before adding another.";
constexpr std::string_view work_order_waiting_summary = "Waiting for safe system resources";

// Looks at the order records, not the pending turns, so an id is still recognised after its turn
// has left the queue.
bool has_work_order(const SessionRecord& record, std::string_view id) {
    return std::any_of(record.work_orders.begin(), record.work_orders.end(),
                       [&](const PellionWorkOrder& order) { return order.id == id; });
}

// Appends the order and its turn; remembers the id and recounts.
void append_work_order(SessionRecord& record, const PellionWorkOrderEntry& entry, std::optional<std::string> summary) {
    PellionWorkOrder order;
    order.id = entry.work_order_id;
    order.session_id = entry.session_id;
    order.mode = entry.mode;
    order.status = "queued";
    order.instruction = entry.instruction;
    order.model_id = entry.model_id;
    order.peer_model_id = entry.peer_model_id;
    order.created_at = entry.now_ms;
    order.updated_at = entry.now_ms;
    order.summary = std::move(summary);
    record.work_orders.push_back(std::move(order));

    QueuedTurn turn;
    turn.request_id = entry.work_order_id;
    // The turn carries two texts: the instruction as submitted, and the wrapped form of it in
    // execution_instruction.
    turn.text = entry.instruction;
    turn.attachments = entry.attachments;
    turn.queued_at = entry.now_ms;
    turn.work_order_id = entry.work_order_id;
    turn.work_order_mode = entry.mode;
    turn.execution_instruction = entry.execution_instruction;
    record.pending_turns.push_back(std::move(turn));

    remember_accepted_pellion_request_id(record, entry.work_order_id);
    // Both counts are taken after the appends, so they include the new order and turn.
    record.session.queued_count = record.pending_turns.size();
    record.session.work_order_count = count_active_pellion_work_orders(record.work_orders);
}

}  // namespace

Result<WorkOrderEnqueueOutcome> enqueue_pellion_work_order(PellionRuntime& runtime, const PellionWorkOrderEntry& entry) {
    auto access = TRY(open_pellion_session_access(runtime));
    auto* record = TRY(access.session(entry.session_id));
    WorkOrderEnqueueOutcome outcome;
    outcome.working = record->session.status == "working";
    // A repeat leaves before the queue limit is tested, so it succeeds even when the queue is
    // full, and its empty batch gives the caller nothing to start.
    if (has_work_order(*record, entry.work_order_id)) {
        outcome.queued_count = record->pending_turns.size();
        return outcome;
    }
    // With 63 turns waiting the new one becomes the 64th; with 64 it is refused.
    if (record->pending_turns.size() > 63) return fail(std::string(work_order_queue_full_text));
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& changed = store.sessions.at(entry.session_id);
        append_work_order(changed, entry, std::nullopt);
        changed.session.updated_at = entry.now_ms;
        changed.session.last_line = std::string(entry.mode == "velmix" ? "Velmix" : "Delegate") + " work order queued";
        // Taken in the same change that adds the order, so the stored queue no longer holds turns
        // that are about to start. The new turn was put at the back, behind any that were already
        // waiting. A working session gets no batch and the turn stays queued.
        if (!outcome.working) outcome.batch = take_next_pellion_queued_batch(changed.pending_turns);
        outcome.queued_count = changed.pending_turns.size();
        return {};
    }));
    return outcome;
}

Result<std::uint64_t> enqueue_resource_deferred_pellion_work_order(PellionRuntime& runtime,
                                                                   const PellionWorkOrderEntry& entry,
                                                                   std::string_view reason) {
    auto access = TRY(open_pellion_session_access(runtime));
    auto* record = TRY(access.session(entry.session_id));
    // A repeat returns the current count and does not mark the session as deferred again.
    if (has_work_order(*record, entry.work_order_id)) return record->pending_turns.size();
    if (record->pending_turns.size() > 63) return fail(std::string(work_order_queue_full_text));
    std::uint64_t count = 0;
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& changed = store.sessions.at(entry.session_id);
        // The deferral marks the session itself; the order's own time stamps tell when it came.
        const auto updated = changed.session.updated_at;
        const auto last_line = changed.session.last_line;
        append_work_order(changed, entry, std::string(work_order_waiting_summary));
        changed.session.updated_at = updated;
        changed.session.last_line = last_line;
        // Comes after the two values are put back, so that what the deferral itself writes to the
        // session is kept.
        record_pellion_resource_pressure(changed, reason, true);
        count = changed.pending_turns.size();
        return {};
    }));
    return count;
}

// The order of the checks decides which answer the caller gets: the form of the request first,
// then duplicate, skill and switching, then resources, and only then folder, model and runtime
// readiness.
Result<PellionSubmitResult> submit_pellion_work_order(PellionRuntime& runtime,
                                                      const PellionWorkOrderSubmission& submission,
                                                      const PellionSubmissionActions& actions) {
    const std::string request_id(trim_unicode_whitespace(submission.request_id));
    if (!is_pellion_submission_request_id(request_id))
        return fail("Pellion work-order request identifier is invalid.");
    if (submission.mode != "delegate" && submission.mode != "velmix")
        return fail("Choose Velmix or Delegate for this work order.");
    const auto attachments = TRY(prepare_pellion_attachments(submission.attachments));
    std::string instruction(trim_unicode_whitespace(submission.instruction));
    if (instruction.empty()) {
        if (attachments.empty()) return fail("A Pellion work order needs an instruction or attachment.");
        instruction = "Review the attached item(s).";
    }
    auto& host = pellion_turn_host(runtime);
    // Measured before the gate is taken, so other submissions do not wait for the measurement.
    const auto resources = check_pellion_resource_headroom(runtime, host.measure_headroom, 0);
    // Held to the end of the function, so that checking for a duplicate, storing the order and
    // dispatching it are not interleaved with another submission.
    auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));

    bool duplicate = false;
    bool delegate_enabled = true;
    CodingSession session;
    PellionSessionWorkspace workspace;
    {
        // The access lives only in this block, and what is needed later is copied out, because the
        // calls further down open an access of their own.
        auto access = TRY(open_pellion_account_access(runtime));
        auto* record = TRY(access.session(submission.session_id));
        duplicate = has_work_order(*record, request_id);
        session = record->session;
        workspace = TRY(resolve_pellion_session_workspace(session));
        delegate_enabled = is_pellion_delegate_enabled(access.store(), access.account_ref());
    }
    // Tested before the skill and the session status, so a repeat of an accepted order is still
    // answered "duplicate" after the skill was turned off or while a switch runs.
    if (duplicate) {
        const auto count = TRY(authorize_pellion_session_access(runtime, submission.session_id));
        return PellionSubmitResult{request_id, "duplicate", count};
    }
    // Holds for both modes: a Velmix order needs the Delegate skill enabled too.
    if (!delegate_enabled) return fail("Enable the native Delegate skill before starting a work order.");
    if (session.status == "switching")
        return fail("Pellion is switching models; submit the work order when it finishes.");

    // A missing usage snapshot is no error; the peer is then chosen without any windows.
    auto usage_windows = [&] {
        auto snapshot = read_pellion_usage_snapshot(runtime);
        return snapshot ? snapshot->windows : std::vector<PellionUsageWindow>{};
    };
    PellionWorkOrderEntry entry;
    entry.session_id = submission.session_id;
    entry.work_order_id = request_id;
    entry.mode = submission.mode;
    entry.instruction = instruction;
    entry.attachments = attachments;

    // The deferred order keeps the session's own model: there is no adaptive routing and no check
    // of the folder or the runtimes on this path. Without a possible peer model, composing a
    // Velmix instruction fails and nothing is stored.
    if (resources.kind == PellionAssessmentKind::denial) {
        entry.model_id = session.model_id;
        if (entry.mode == "velmix") entry.peer_model_id = choose_velmix_peer_model(entry.model_id, usage_windows());
        entry.execution_instruction = TRY(compose_work_order_execution_instruction(entry.mode, entry.instruction,
                                                                                   entry.model_id, entry.peer_model_id));
        entry.now_ms = unix_time_millis_now();
        auto count = TRY(enqueue_resource_deferred_pellion_work_order(runtime, entry, resources.text));
        return PellionSubmitResult{request_id, "queued", count};
    }
    // A warning is recorded on the session and the order then goes on as usual.
    if (resources.kind == PellionAssessmentKind::warning)
        record_pellion_low_resource_warning(runtime, submission.session_id, resources.text);

    TRY(verify_pellion_session_folder(workspace));
    // From here the order of steps matters: the peer depends on the routed model, and the
    // execution instruction of a Velmix order names both.
    entry.model_id = TRY(route_pellion_model_adaptively(runtime, session, instruction));
    const auto kind = pellion_runtime_kind_for_model(entry.model_id);
    if (kind == PellionRuntimeKind::hermes) return fail("The selected Pellion model is not supported.");
    if (!is_known_pellion_runtime_ready(runtime, kind))
        return fail(std::string(pellion_runtime_kind_label(kind)) + " is offline or not ready on this computer.");
    if (entry.mode == "velmix") {
        entry.peer_model_id = choose_velmix_peer_model(entry.model_id, usage_windows());
        // No peer is mapped to the unsupported kind, so the next line refuses both cases with one
        // message.
        const auto peer = entry.peer_model_id ? pellion_runtime_kind_for_model(*entry.peer_model_id)
                                              : PellionRuntimeKind::hermes;
        if (peer == PellionRuntimeKind::hermes) return fail(std::string(pellion_second_runtime_family_text));
        if (!is_known_pellion_runtime_ready(runtime, peer))
            return fail("Velmix needs both runtime families ready. " + std::string(pellion_runtime_kind_label(peer)) +
                        " is not ready.");
    }
    entry.execution_instruction = TRY(compose_work_order_execution_instruction(entry.mode, entry.instruction,
                                                                               entry.model_id, entry.peer_model_id));
    entry.now_ms = unix_time_millis_now();
    auto outcome = TRY(enqueue_pellion_work_order(runtime, entry));
    if (outcome.working) return PellionSubmitResult{request_id, "queued", outcome.queued_count};
    // The turns in the batch carry their own texts and attachments, which is why the direct text
    // and attachments are empty here.
    if (!outcome.batch.empty())
        TRY(actions.dispatch(runtime, submission.session_id, "", {}, std::nullopt, outcome.batch, std::nullopt));
    return PellionSubmitResult{request_id, "started", 0};
}

}  // namespace orvel
