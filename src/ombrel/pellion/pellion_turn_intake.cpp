/*
 * Admits a phone's turn request as one durable row, or recognises a repeat of a request already
 * recorded. The two readers fetch the activation and any earlier turn by id, and
 * record_pellion_remote_turn_request judges them against the current session and authority. It
 * checks the thread binding, then the activation, then the replay, and seals and inserts only
 * after all three. Events for an announcer come last because the status event looks up the
 * inserted row.
 */
#include "ombrel/pellion/pellion_turn_intake.h"

#include <fmt/format.h>

#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_bridge_ids.h"
#include "ombrel/pellion/pellion_bridge_tables.h"
#include "ombrel/pellion/pellion_contract.h"
#include "ombrel/pellion/pellion_thread_binding_projection.h"
#include "ombrel/pellion/pellion_turn_events.h"

namespace orvel {

// Filters by account and id alone, so a rejected or outdated activation is returned as well and
// the caller must judge it. The struct is filled by position: the SELECT columns and its members
// must keep the same order.
Result<std::optional<PellionActivationForTurn>> read_pellion_activation_for_turn(WorkspaceDatabase& db,
                                                                                std::string_view account_ref,
                                                                                std::string_view activation_id) {
    return db.query_optional(
        "SELECT conversation_id, trusted_session_id, trust_id, trust_revision, account_generation, status, "
        "receipt_id FROM pellion_activations WHERE owner_account_ref=?1 AND activation_id=?2",
        [](const db::Statement& row) {
            return PellionActivationForTurn{row.column_text(0),  row.column_text(1),
                                            row.column_text(2),  row.column_int64(3),
                                            row.column_int64(4), row.column_text(5),
                                            row.column_optional_text(6)};
        },
        account_ref, activation_id);
}

// Returns the earlier turn whatever its state; an empty optional means the request id is new for
// this account.
Result<std::optional<PellionRemoteTurnReplay>> read_pellion_remote_turn_replay(WorkspaceDatabase& db,
                                                                              std::string_view account_ref,
                                                                              std::string_view request_id) {
    return db.query_optional(
        "SELECT request_event_id, request_content_hash, state, trusted_session_id, trust_id, trust_revision, "
        "account_generation FROM pellion_remote_turns WHERE owner_account_ref=?1 AND request_id=?2",
        [](const db::Statement& row) {
            return PellionRemoteTurnReplay{row.column_text(0), row.column_text(1),  row.column_text(2),
                                           row.column_text(3), row.column_text(4),  row.column_int64(5),
                                           row.column_int64(6)};
        },
        account_ref, request_id);
}

Result<int> record_pellion_remote_turn_request(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                               const AccountAuthority& authority,
                                               const TrustedPellionSession& session,
                                               const ContinuityEventEnvelope& envelope, const Clock& clock,
                                               const PellionEventAuthor* announcer) {
    const auto& data = envelope.payload.data;
    const auto& account = authority.active_account_ref;
    // A request lacking one of these three ids fails before the database is read.
    const auto request_id = TRY(read_pellion_required_string(data, "requestId"));
    const auto conversation_id = TRY(read_pellion_required_string(data, "conversationId"));
    const auto activation_id = TRY(read_pellion_required_string(data, "activationId"));
    // Stored with the row, so that a later request under the same id can be compared by content.
    const auto hash = TRY(pellion_payload_content_hash(envelope));
    // The desktop session comes from the binding and not from the request's payload.
    const auto orvel_session_id = TRY(require_current_pellion_thread_binding(db, authority, session, conversation_id));

    const auto activation = TRY(read_pellion_activation_for_turn(db, account, activation_id));
    if (!activation) return fail("Pellion turn request is missing its activation");
    // The phone names the receipt that granted the activation as its request's cause.
    const bool admits = activation->conversation_id == conversation_id &&
                        activation->trusted_session_id == session.session_id &&
                        activation->trust_id == session.trust_id && activation->trust_revision == session.trust_revision &&
                        activation->account_generation == authority.authority_revision &&
                        is_positive_pellion_activation_status(activation->status) && activation->receipt_id &&
                        *activation->receipt_id == envelope.causation_id;
    if (!admits) return fail("Pellion turn request activation is stale or rejected");

    // Reached after the binding and activation checks, so a repeat must still pass both of them.
    if (const auto replay = TRY(read_pellion_remote_turn_replay(db, account, request_id))) {
        // A request id stands for one content. The same id with another hash is an error and
        // leaves the stored row as it was.
        if (replay->request_content_hash != hash) return fail("Pellion requestId replay changed content");
        if (replay->trusted_session_id != session.session_id || replay->trust_id != session.trust_id ||
            replay->trust_revision != session.trust_revision ||
            replay->account_generation != authority.authority_revision)
            return fail("Pellion request replay belongs to stale trust or account authority");
        using namespace pellion_turn_state;
        // States outside this list, "queued" among them, count as an accepted replay. A new state
        // that should refuse repeats has to be added here.
        for (auto refusing : {failed, blocked, cancelled, cancellation_pending, voided_by_revocation,
                              interrupted_by_restart})
            if (replay->state == refusing)
                return fail(fmt::format("Pellion request replay is already terminal with state {}", replay->state));
        // A repeat writes no row and announces no events.
        return 0;
    }

    // The whole payload is sealed before the insert, so a sealing failure leaves no row. The
    // binding is built from account, request id, revision and device, and the row stores all four
    // beside the sealed text.
    const auto sealed = TRY(seal_protected_continuity_json(
        data_keys, db, pellion_remote_turn_request_binding(account, request_id, envelope.revision, session.device_id),
        data));
    const auto lifecycle_id = derive_pellion_lifecycle_id(account, request_id);
    // Read once, so queued_at and updated_at start out equal; both use ?17.
    const auto now = now_rfc3339_utc(clock);
    // Read after the replay check, so a missing messageId stops new requests only.
    const auto message_id = TRY(read_pellion_required_string(data, "messageId"));
    // The result is kept instead of passed through TRY so that the error below can say which step
    // failed.
    auto inserted = db.run(
        "INSERT INTO pellion_remote_turns (owner_account_ref, request_id, request_event_id, request_content_hash, "
        "request_revision, conversation_id, message_id, orvel_session_id, activation_id, lifecycle_id, state, "
        "attempt_count, runtime_id, model_id, terminal_receipt_id, final_message_id, error_summary, "
        "protected_request_json, source_device_id, trusted_session_id, trust_id, trust_revision, "
        "account_generation, queued_at, started_at, terminal_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "?8, ?9, ?10, 'queued', 0, NULL, NULL, NULL, NULL, NULL, ?11, ?12, ?13, ?14, ?15, ?16, ?17, NULL, NULL, "
        "?17)",
        account, request_id, envelope.event_id, hash, envelope.revision, conversation_id, message_id,
        orvel_session_id, activation_id, lifecycle_id, sealed, session.device_id, session.session_id,
        session.trust_id, session.trust_revision, authority.authority_revision, now);
    if (!inserted) return fail("Unable to queue durable Pellion remote turn: " + inserted.error());

    // Announced in the batch's transaction: the row and its two events commit together.
    if (announcer) {
        const PellionTurnIdentity turn{request_id, conversation_id, lifecycle_id};
        // The row must be in place by now: this call finds the request's stream by joining that
        // row to the ledger.
        TRY(append_pellion_turn_status_event(db, *announcer, turn, std::nullopt, "queued", kPellionQueuedSummary));
        // An empty result, meaning the milestone was skipped, is not an error and does not undo
        // the queued turn.
        TRY(append_pellion_turn_milestone_event(db, *announcer, turn, "accepted", std::nullopt, std::nullopt));
    }
    return 1;
}

}  // namespace orvel
