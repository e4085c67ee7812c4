/*
 * Lets a session's waiting turns be removed, reworded or run at once. Deleting and updating find
 * the turn under account access and change the store through that same access, keeping the
 * session's summary fields and a linked work order in step. Steering copies what it needs, lets
 * the access go, and does its checks and routing before it interrupts a running turn and
 * dispatches the chosen one. Request ids are checked and trimmed first, and a turn no longer
 * pending gives one fixed error.
 */
#include "pellion/queue/pellion_queue_edits.h"

#include <algorithm>

#include "core/ids.h"
#include "core/text.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/queue/pellion_resource_records.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/turns/pellion_session_workspace.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_outcomes.h"

namespace orvel {

namespace {

constexpr std::string_view queued_turn_gone_text = "The queued Pellion turn is no longer pending.";

// The pointer leads into pending_turns, so it holds only until that container changes; steering
// copies the turn before it releases its access.
QueuedTurn* find_queued_turn(SessionRecord& record, std::string_view request_id) {
    auto found = std::find_if(record.pending_turns.begin(), record.pending_turns.end(),
                              [&](const QueuedTurn& turn) { return turn.request_id == request_id; });
    return found == record.pending_turns.end() ? nullptr : &*found;
}

Result<std::string> checked_queued_request_id(std::string_view request_id) {
    TRY(check_pellion_queued_turn_request_id(request_id));
    return std::string(trim_unicode_whitespace(request_id));
}

}  // namespace

std::string new_pellion_wake_request_id() { return "wake-" + new_uuid_v4_hyphenated(); }

Result<std::uint64_t> authorize_pellion_session_access(PellionRuntime& runtime, std::string_view session_id) {
    auto access = TRY(open_pellion_session_access(runtime));
    // A failed lookup goes back as the error; on success the caller gets the current queue length,
    // which steering uses for its final count.
    return TRY(access.session(session_id))->pending_turns.size();
}

std::string pellion_queued_edit_last_line(std::string_view text) {
    // Without a line break find gives npos and substr takes the whole text. Of a text with the
    // lines "Fix login" and "Add tests" only "Queued: Fix login" is kept.
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return "Queued: " + std::string(utf8_prefix_scalars(line, 100));
}

Status delete_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id, std::string_view request_id) {
    const auto id = TRY(checked_queued_request_id(request_id));
    auto access = TRY(open_pellion_account_access(runtime));
    auto* record = TRY(access.session(session_id));
    if (!find_queued_turn(*record, id)) return fail(std::string(queued_turn_gone_text));
    return access.change([&](PellionStore& store) -> Status {
        auto& changed = store.sessions.at(std::string(session_id));
        // Found again because the change works on the record reached through store. The result is
        // used unchecked, which relies on the same access being held since the check above.
        auto found = std::find_if(changed.pending_turns.begin(), changed.pending_turns.end(),
                                  [&](const QueuedTurn& turn) { return turn.request_id == id; });
        // Copied out first: erase destroys the element, and work_order_id is needed afterwards.
        const auto removed = *found;
        changed.pending_turns.erase(found);
        const auto now = unix_time_millis_now();
        if (removed.work_order_id)
            set_pellion_work_order_status(changed, {*removed.work_order_id}, "interrupted",
                                          std::string("Removed from the queue"), now);
        auto& session = changed.session;
        // Counted after the erase, so it matches what is left: removing one of three gives 2 and
        // "2 queued".
        session.queued_count = changed.pending_turns.size();
        session.updated_at = now;
        session.last_line = changed.pending_turns.empty() ? std::string("Queue cleared")
                                                          : std::to_string(changed.pending_turns.size()) + " queued";
        return {};
    });
}

Result<QueuedTurn> update_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id,
                                              std::string_view request_id, std::string_view text) {
    const auto id = TRY(checked_queued_request_id(request_id));
    auto access = TRY(open_pellion_account_access(runtime));
    auto* record = TRY(access.session(session_id));
    if (!find_queued_turn(*record, id)) return fail(std::string(queued_turn_gone_text));
    QueuedTurn result;
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& changed = store.sessions.at(std::string(session_id));
        auto* turn = find_queued_turn(changed, id);
        std::string new_text(trim_unicode_whitespace(text));
        // Blank text is accepted only for a turn with attachments, which then gets a stock
        // instruction, so the edit cannot leave a turn with neither.
        if (new_text.empty()) {
            if (turn->attachments.empty()) return fail("A queued turn needs an instruction or attachment.");
            new_text = "Review the attached item(s).";
        }
        turn->text = new_text;
        const auto now = unix_time_millis_now();
        if (turn->work_order_id) {
            for (auto& order : changed.work_orders) {
                if (order.id != *turn->work_order_id) continue;
                order.instruction = new_text;
                order.updated_at = now;
                // This text is composed from the order's instruction, mode and models, so it has
                // to be built again or it would still carry the old wording.
                turn->execution_instruction = TRY(compose_work_order_execution_instruction(
                    order.mode, order.instruction, order.model_id, order.peer_model_id));
                break;
            }
        }
        // Copied after the work order step, so the caller also receives the newly composed
        // execution instruction.
        result = *turn;
        changed.session.updated_at = now;
        changed.session.last_line = pellion_queued_edit_last_line(new_text);
        return {};
    }));
    return result;
}

Result<PellionSubmitResult> steer_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id,
                                                      std::string_view request_id,
                                                      const PellionSubmissionActions& actions) {
    const auto id = TRY(checked_queued_request_id(request_id));
    auto& host = pellion_turn_host(runtime);
    const auto resources = check_pellion_resource_headroom(runtime, host.measure_headroom, 0);
    // Held until the function returns, so no other holder of this gate gets in between the checks
    // and the dispatch.
    auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));

    CodingSession session;
    PellionSessionWorkspace workspace;
    QueuedTurn turn;
    {
        auto access = TRY(open_pellion_account_access(runtime));
        auto* record = TRY(access.session(session_id));
        auto* found = find_queued_turn(*record, id);
        if (!found) return fail(std::string(queued_turn_gone_text));
        turn = *found;
        session = record->session;
        workspace = TRY(resolve_pellion_session_workspace(session));
    }
    if (session.status == "switching")
        return fail("Pellion is switching models; steer again when the switch finishes.");
    // On a denial the turn stays queued and the current run goes on: the pressure is recorded and
    // the result is "queued", not an error.
    if (resources.kind == PellionAssessmentKind::denial) {
        auto access = TRY(open_pellion_account_access(runtime));
        // Access was released in between, so the session is looked up again; the at call inside
        // the change would throw if it were gone.
        TRY(access.session(session_id));
        std::uint64_t count = 0;
        TRY(access.change([&](PellionStore& store) -> Status {
            auto& record = store.sessions.at(std::string(session_id));
            record_pellion_resource_pressure(record, resources.text, true);
            count = record.pending_turns.size();
            return {};
        }));
        return PellionSubmitResult{id, "queued", count};
    }
    if (resources.kind == PellionAssessmentKind::warning)
        record_pellion_low_resource_warning(runtime, session_id, resources.text);
    // The folder, routing and readiness checks come before the interrupt, so a refusal by one of
    // them leaves the current run going.
    TRY(verify_pellion_session_folder(workspace));
    const auto model = TRY(route_pellion_model_adaptively(runtime, session, turn.text));
    const auto kind = pellion_runtime_kind_for_model(model);
    if (kind == PellionRuntimeKind::hermes) return fail("The selected Pellion model is not supported.");
    if (!is_known_pellion_runtime_ready(runtime, kind))
        return fail(std::string(pellion_runtime_kind_label(kind)) +
                    " is offline or not ready on this computer. The queued turn and current run were left untouched.");
    std::string word = "started";
    if (session.status == "working") {
        TRY(actions.interrupt(runtime, session_id, pellion_queued_steer_summary));
        word = "steered";
    }
    {
        // The turn as it waits now: an edit made while the locks were down is not lost.
        auto access = TRY(open_pellion_account_access(runtime));
        auto* record = TRY(access.session(session_id));
        if (auto* current = find_queued_turn(*record, id)) turn = *current;
    }
    TRY(actions.dispatch(runtime, session_id, "", {}, std::nullopt, {turn}, std::nullopt));
    // Read afresh after the dispatch, since the copies made earlier do not show the queue as it is
    // now.
    const auto count = TRY(authorize_pellion_session_access(runtime, session_id));
    return PellionSubmitResult{id, word, count};
}

}  // namespace orvel
