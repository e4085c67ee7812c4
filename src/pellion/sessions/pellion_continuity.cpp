#include "pellion/sessions/pellion_continuity.h"

#include <algorithm>

#include "pellion/pellion_families.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/turns/pellion_session_workspace.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_outcomes.h"

namespace orvel {

Result<std::optional<std::string>> pellion_remote_session_block_reason(PellionRuntime& runtime,
                                                                       std::string_view session_id) {
    auto access = TRY(open_pellion_account_access(runtime));
    auto record = access.session(session_id);
    if (!record) return std::optional<std::string>("Pellion local session is missing or was deleted; provider was not called");
    if ((*record)->session.archived_at)
        return std::optional<std::string>("Pellion local session is archived; provider was not called");
    return std::optional<std::string>{};
}

Result<PellionRemoteTurnSeat> select_pellion_remote_turn_seat(PellionRuntime& runtime, std::string_view session_id,
                                                              std::string_view instruction) {
    CodingSession session;
    {
        auto access = TRY(open_pellion_account_access(runtime));
        auto* record = TRY(access.session(session_id));
        if (record->session.status != "resting" && record->session.status != "idle")
            return fail("Pellion session is not idle for a remote continuity turn.");
        session = record->session;
        TRY(resolve_pellion_session_workspace(session));
    }
    const auto model_id = TRY(route_pellion_model_adaptively(runtime, session, instruction));
    const auto kind = pellion_runtime_kind_for_model(model_id);
    if (kind == PellionRuntimeKind::hermes) return fail("The selected Pellion model is not supported.");
    const auto readiness = get_pellion_runtime_status_cached(runtime, kind);
    if (!readiness.installed || !readiness.signed_in)
        return fail(std::string(pellion_runtime_kind_label(kind)) + " is offline or not ready on this computer.");
    return PellionRemoteTurnSeat{"runtime.pellion." + std::string(pellion_runtime_kind_id(kind)), model_id};
}

Result<bool> stop_pellion_turn_for_revoked_trust(PellionRuntime& runtime, std::string_view account_ref,
                                                 std::string_view session_id, std::string_view request_id) {
    if (!TRY(is_pellion_request_fenced(runtime, account_ref, session_id, request_id)))
        return fail("Pellion continuity cancellation was not authoritatively fenced");
    auto run = TRY(find_pellion_active_run(runtime, session_id, account_ref));
    const bool carries = run && std::find(run->request_ids.begin(), run->request_ids.end(), request_id) !=
                                    run->request_ids.end();
    {
        auto guard = TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state));
        auto found = runtime.store.sessions.find(std::string(session_id));
        if (found != runtime.store.sessions.end() && found->second.owner_account_ref == account_ref) {
            // A fenced turn still waiting in the queue would only be dropped at its start.
            auto& record = found->second;
            const auto before = record.pending_turns.size();
            auto copy = runtime.store;
            std::erase_if(record.pending_turns, [&](const QueuedTurn& turn) { return turn.request_id == request_id; });
            if (record.pending_turns.size() != before) {
                record.session.queued_count = record.pending_turns.size();
                if (auto saved = save_pellion_state(runtime.paths.state_file, runtime.store); !saved) {
                    runtime.store = std::move(copy);
                    return fail(saved.error());
                }
            }
        }
    }
    if (!carries) return true;
    TRY(stop_pellion_active_run(*run));
    {
        auto guard = TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state));
        auto found = runtime.store.sessions.find(std::string(session_id));
        if (found == runtime.store.sessions.end() || found->second.owner_account_ref != account_ref)
            return fail("Pellion continuity cancellation session no longer matches its owner");
        auto copy = runtime.store;
        auto& record = found->second;
        auto& session = record.session;
        if (session.status == "working" || session.status == "switching") {
            const auto running = count_running_background_jobs(record.background_jobs);
            session.status = running > 0 ? "resting" : "idle";
            session.pending_model_id.reset();
            session.last_line = running > 0 ? pellion_resting_line(running) : "Stopped after trusted-device revocation";
            auto appended = append_pellion_session_event(
                record, nlohmann::json{{"kind", "turn_done"},
                                       {"outcome", "interrupted"},
                                       {"summary", "Stopped after trusted-device revocation"},
                                       {"resting", running > 0}});
            Status saved = appended ? save_pellion_state(runtime.paths.state_file, runtime.store) : appended;
            if (!saved) {
                runtime.store = std::move(copy);
                return fail(saved.error());
            }
        }
    }
    release_pellion_active_run(runtime, session_id, run->cancel);
    return false;
}

Status check_pellion_continuity_conversation_id(std::string_view id) {
    bool valid = id.size() >= 3 && id.size() <= 128 && id.front() >= 'a' && id.front() <= 'z';
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_'))
            valid = false;
    if (!valid) return fail("Continuity conversationId is not a contract identifier");
    if (!id.starts_with("conversation."))
        return fail("Pellion continuity conversationId must use the conversation namespace");
    return {};
}

Result<std::string> bind_pellion_session_to_continuity_conversation(PellionRuntime& runtime, WorkspaceDatabase& db,
                                                                    const AccountAuthority& captured,
                                                                    std::string_view session_id,
                                                                    std::string_view conversation_id,
                                                                    const PellionContinuityBindingRow& write_row) {
    TRY(require_unchanged_account_authority(db, captured));
    TRY(check_pellion_continuity_conversation_id(conversation_id));
    auto access = TRY(open_pellion_account_access(runtime));
    if (access.account_ref() != captured.active_account_ref)
        return fail("Pellion continuity binder account authority changed");
    for (const auto& [id, record] : access.store().sessions)
        if (id != session_id && record.owner_account_ref == access.account_ref() &&
            record.continuity_conversation_id == conversation_id)
            return fail("Pellion continuity conversation is already bound to another session");
    auto copy = access.store();
    // Immediate: the row's checks and its write see one state of the database.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin Pellion continuity binding: " + transaction.error());
    auto* record = TRY(access.session(session_id));
    auto& bound = record->continuity_conversation_id;
    if (bound && *bound != conversation_id)
        return fail("Pellion session cannot be reassigned to another continuity conversation");
    bound = std::string(conversation_id);
    auto committed = [&]() -> Result<std::string> {
        if (!write_row) return fail("Pellion continuity bridge is unavailable.");
        auto binding = TRY(write_row(db, captured, conversation_id, session_id, record->session.title));
        TRY(save_pellion_state(runtime.paths.state_file, access.store()));
        TRY(require_unchanged_account_authority(db, captured));
        if (auto done = transaction->commit(); !done)
            return fail("Unable to commit Pellion continuity binding: " + done.error());
        return binding;
    }();
    if (committed) return committed;
    (void)transaction->rollback();
    access.store() = std::move(copy);
    TRY(save_pellion_state(runtime.paths.state_file, access.store()));
    return committed;
}

}  // namespace orvel
