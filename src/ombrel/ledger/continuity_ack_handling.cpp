/*
 * Accepts or refuses a device's acknowledgement of the page last served to it. The message is
 * first checked against the session, against itself and against its signature; then a receipt
 * already stored under its id decides the path. With a receipt, the saved content is compared and
 * nothing is written. Without one, the ledger, gap and served page checks and then the writes run
 * in a single immediate transaction, so a refusal at any step leaves no part of the
 * acknowledgement behind.
 */
#include "ombrel/ledger/continuity_ack_handling.h"

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/database.h"
#include "core/json.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/bridges/artifacts_continuity_events.h"
#include "ombrel/bridges/artifacts_continuity_outbox.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "ombrel/ledger/continuity_sync_bookkeeping.h"
#include "ombrel/ledger/pushed_envelope_validation.h"
#include "ombrel/messages/message_outbox.h"

namespace orvel {

namespace {

// Tests what the message says about itself before the stored stream state is compared with it. The
// signature comes last and covers the canonical text of the whole acknowledgement, so every member
// that serialization writes is bound by it.
Status check_ack(const ContinuityAckContext& context, const ContinuityAck& ack) {
    TRY(check_continuity_request_start(context.db, context.captured,
                                       {ack.account_ref, ack.protocol_id, ack.version, ack.message_type}, "ack",
                                       context.session, context.verifier));
    TRY(validate_contract_identifier(ack.ack_id, "ackId"));
    TRY(validate_contract_identifier(ack.device_id, "deviceId"));
    TRY(validate_contract_identifier(ack.stream_id, "streamId"));
    // The cursor, gap and served page rows are looked up by the deviceId in the message, so
    // without this match one trusted device could move another's cursor.
    if (ack.device_id != context.session.trusted_device_id)
        return fail("Continuity ack deviceId does not match the session-bound trusted device");
    // The position is stated twice, and later steps use both: the ledger checks take
    // acceptedThroughSequence, the stored cursor takes lastSequence. An acknowledgement through 12
    // whose cursor says 11 is refused here.
    if (ack.accepted_through_sequence < 0 || ack.accepted_through_sequence != ack.cursor.last_sequence)
        return fail("Continuity ack cursor must match acceptedThroughSequence");
    if (ack.cursor.stream_id != ack.stream_id) return fail("Continuity ack cursor streamId does not match ack streamId");
    // An empty list would pass the per-event ledger check without testing anything.
    if (ack.event_ids.empty()) return fail("Continuity ack requires at least one exact eventId from the served pull page");
    for (const auto& id : ack.event_ids) TRY(validate_contract_identifier(id, "eventIds[]"));
    TRY(validate_continuity_cursor(ack.cursor));
    const auto canonical = TRY(canonical_json_text(ContinuityAck_serialize(ack)));
    return context.verifier.verify_signed_push_request(context.session, canonical);
}

// The receipt columns that a retry is compared with. receipt_json is still sealed here; replay
// opens it.
struct SavedAck {
    std::string request_id, device_id, kind, status, receipt_json;
};

// Names the account, acknowledgement id, kind and device under which the saved text is opened.
ProtectedFieldBinding ack_receipt_binding(std::string_view account, const ContinuityAck& ack) {
    return account_receipt_binding(account, ack.ack_id, "ack", ack.device_id);
}

// A retry of an accepted acknowledgement is compared in its written form: the
// gaps' account reference is read but never written, so it cannot tell them apart.
Status replay(const ContinuityAckContext& context, std::string_view account, const ContinuityAck& ack,
              const SavedAck& saved) {
    // Baseline resets are stored through the same receipt writer, so a matching id alone does not
    // prove that the row is this device's accepted acknowledgement. The plain columns settle that
    // before the sealed text is opened.
    if (saved.request_id != ack.ack_id || saved.device_id != ack.device_id || saved.kind != "ack" ||
        saved.status != "accepted")
        return fail("ack_id_reuse: acknowledgement id is already bound to another receipt");
    const auto text = TRY(open_protected_continuity_field(context.data_keys, context.db,
                                                          ack_receipt_binding(account, ack), saved.receipt_json));
    const auto saved_ack = ContinuityAck_deserialize(text);
    if (!saved_ack) return fail("continuity_data_unavailable: saved acknowledgement is invalid");
    // Both sides pass through the same writer, so spacing or member order in the saved text makes
    // no difference.
    if (ContinuityAck_write_json(*saved_ack) != ContinuityAck_write_json(ack))
        return fail("ack_id_reuse: acknowledgement id was reused with different content");
    return {};
}

// Reads the page last served to this device on this stream. No row is a normal answer, given as an
// empty optional, and the caller words that refusal; a row whose JSON cannot be read is an error.
Result<std::optional<ServedCursor>> read_served_cursor(WorkspaceDatabase& db, std::string_view account,
                                                       std::string_view device_id, std::string_view stream_id) {
    struct Row {
        std::string cursor_json, event_ids_json, served_at;
        std::int64_t through = 0;
    };
    const auto row = TRY(db.query_optional(
        "SELECT cursor_json, event_ids_json, served_through_sequence, served_at FROM "
        "ombrel_continuity_served_cursors WHERE owner_account_ref = ?1 AND device_id = ?2 AND stream_id = ?3",
        [](const db::Statement& r) {
            // Row declares its three texts before the number, so column 3 is read ahead of column
            // 2; the initializers must follow the struct, not the SELECT.
            return Row{r.column_text(0), r.column_text(1), r.column_text(3), r.column<std::int64_t>(2)};
        },
        account, device_id, stream_id));
    if (!row) return std::nullopt;
    ServedCursor served;
    served.cursor = TRY(ContinuityCursor_deserialize(std::string_view(row->cursor_json)));
    const auto ids = TRY(parse_json_strict(row->event_ids_json));
    if (!ids.is_array()) return fail("Continuity served event ids are not a list");
    for (const auto& id : ids) {
        if (!id.is_string()) return fail("Continuity served event ids are not a list");
        served.event_ids.push_back(id.get<std::string>());
    }
    served.served_at = row->served_at;
    served.served_through_sequence = row->through;
    return served;
}

// Runs inside the caller's transaction and leaves the rollback to it. All the checks that compare
// the acknowledgement with the ledger, the gaps and the served page come before the first write.
Status apply_continuity_ack(const ContinuityAckContext& context, const ContinuityAck& ack) {
    auto& db = context.db;
    const auto& captured = *context.captured.authority;
    const auto& account = captured.active_account_ref;
    const auto through = ack.accepted_through_sequence;
    for (const auto& id : ack.event_ids) {
        const auto held = TRY(db.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2 AND "
            "stream_id = ?3 AND stream_sequence <= ?4",
            account, id, ack.stream_id, through));
        // A count of 0 covers an unknown event, one of another stream and one past the accepted
        // position: with an acknowledgement through 12, an event at 13 is not counted.
        if (held != 1) return fail("Continuity acknowledgement references an event outside its accepted stream cursor");
    }
    // Counted from the stream's live baseline: a stream adopted above 1, or reset,
    // never holds the sequences below it. A position is unique within a stream,
    // so the rows of the range are its distinct sequences, counted on the index.
    struct Span {
        std::int64_t baseline = 1, distinct = 0;
    };
    // Returns the lowest sequence held and the number of rows from there through the accepted
    // position. With no rows the baseline falls back to 1, so the range still has a start.
    const auto span = TRY(db.query_optional(
        "SELECT COALESCE((SELECT MIN(stream_sequence) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 "
        "AND stream_id = ?2), 1), COUNT(*) FROM ombrel_continuity_ledger WHERE "
        "owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence BETWEEN (SELECT COALESCE(MIN(stream_sequence), "
        "1) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2) AND ?3",
        [](const db::Statement& r) { return Span{r.column<std::int64_t>(0), r.column<std::int64_t>(1)}; }, account,
        ack.stream_id, through));
    // With baseline 5 and an acknowledgement through 9, the range must hold 9 - 5 + 1 = 5 rows. If
    // sequence 7 is absent the count is 4 and the acknowledgement is refused.
    if (!span || span->distinct != through - span->baseline + 1)
        return fail("Continuity acknowledgement cannot advance across a missing stream sequence");
    // A gap counts by where it starts, not where it ends: an acknowledgement through 10 is blocked
    // by a requested gap that begins at 8, even if it runs past 10, but not by one that begins at
    // 11.
    const auto open_gaps = TRY(db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_continuity_gaps WHERE owner_account_ref = ?1 AND device_id = ?2 AND "
        "stream_id = ?3 AND status = 'requested' AND missing_from <= ?4",
        account, ack.device_id, ack.stream_id, through));
    if (open_gaps > 0) return fail("Continuity acknowledgement has unresolved gap repair metadata");
    TRY(require_account_authority(db));

    const auto served = TRY(read_served_cursor(db, account, ack.device_id, ack.stream_id));
    if (!served)
        return fail("Continuity acknowledgement requires a prior authenticated pull for the same device and stream");
    // The acknowledgement must repeat the served page: the same position, the same cursor and the
    // same events. Acknowledging only the first part of a page is refused.
    if (served->served_through_sequence != through)
        return fail("Continuity acknowledgement sequence does not match the last served cursor for this device");
    if (served->cursor != ack.cursor)
        return fail("Continuity acknowledgement cursor does not match the last served cursor for this device");
    // The lists are compared element by element, so the same ids in another order, or with one
    // repeated, do not match.
    if (served->event_ids != ack.event_ids)
        return fail("Continuity acknowledgement eventIds must exactly match the last served event page for this device");

    // One reading of the clock dates both the cursor row and the receipt.
    const auto now = now_rfc3339_utc(context.clock);
    const auto& cursor = ack.cursor;
    // The three clock parts are set together or left empty together. A cursor without one
    // therefore also clears the parts an earlier acknowledgement stored, since the update
    // overwrites every one of them.
    std::optional<std::string> wall_time, node_id;
    std::optional<std::int64_t> counter;
    if (cursor.last_hlc) {
        wall_time = cursor.last_hlc->wall_time;
        counter = cursor.last_hlc->counter;
        node_id = cursor.last_hlc->node_id;
    }
    // One row is kept for each account, device and stream. On conflict the new position is taken
    // as it is, without a comparison with the old one; the match with the served page above
    // decides which positions get this far.
    TRY(db.run("INSERT INTO ombrel_continuity_cursors (owner_account_ref, device_id, stream_id, last_sequence, "
               "last_event_id, last_hlc_wall_time, last_hlc_counter, last_hlc_node_id, opaque, acknowledged_at, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) ON CONFLICT (owner_account_ref, "
               "device_id, stream_id) DO UPDATE SET last_sequence = excluded.last_sequence, last_event_id = "
               "excluded.last_event_id, last_hlc_wall_time = excluded.last_hlc_wall_time, last_hlc_counter = "
               "excluded.last_hlc_counter, last_hlc_node_id = excluded.last_hlc_node_id, opaque = excluded.opaque, "
               "acknowledged_at = excluded.acknowledged_at, updated_at = excluded.updated_at",
               account, ack.device_id, ack.stream_id, cursor.last_sequence, cursor.last_event_id, wall_time, counter,
               node_id, cursor.opaque, now));
    // The id, device, kind and status stored here are the ones replay tests, and the content comes
    // from the writer replay compares with. A change to one side must be made on the other, or
    // honest retries are refused as reuse of the id.
    TRY(store_continuity_receipt(db, context.data_keys,
                                 ContinuityReceiptRow{.account_ref = account,
                                                      .receipt_id = ack.ack_id,
                                                      .request_id = ack.ack_id,
                                                      .device_id = ack.device_id,
                                                      .kind = "ack",
                                                      .status = "accepted",
                                                      .created_at = now},
                                 ContinuityAck_write_json(ack)));
    // Consumes the page: another acknowledgement of it under a new id finds no served row and is
    // refused until a page is served again.
    TRY(delete_served_cursor(db, ack.device_id, ack.stream_id));
    TRY(mark_message_outbox_delivered(db, context.data_keys, captured, ack.stream_id, ack.event_ids, ack.ack_id,
                                      context.clock));
    // Only a stream id that yields an artifact account gets this second outbox step, and that
    // account must be the captured one. Other streams skip it.
    if (const auto owner = TRY(parse_artifact_continuity_stream_account(ack.stream_id))) {
        TRY(check_request_account_ref(captured, *owner));
        TRY(mark_artifact_outbox_receipts_delivered(db, context.data_keys, captured, ack.stream_id, ack.event_ids,
                                                    ack.ack_id, context.clock));
    }
    // Checked after the last write, so an account change noticed here becomes an error and the
    // caller rolls everything back.
    return require_unchanged_account_authority(db, captured);
}

}  // namespace

// An error from any stage goes back as the result; success means either that the transaction
// committed or that the same acknowledgement had been accepted before.
Status handle_continuity_ack(const ContinuityAckContext& context, const ContinuityAck& ack) {
    TRY(check_ack(context, ack));
    auto& db = context.db;
    const auto& account = context.captured.authority->active_account_ref;
    const auto saved = TRY(db.query_optional(
        "SELECT request_id, device_id, kind, status, receipt_json FROM ombrel_continuity_receipts WHERE "
        "owner_account_ref = ?1 AND receipt_id = ?2",
        [](const db::Statement& r) {
            return SavedAck{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_text(4)};
        },
        account, ack.ack_id));
    // A retry must be caught before the page checks: the first acceptance deleted the served page,
    // so apply_continuity_ack would refuse a repeat that should be answered as accepted.
    if (saved) return replay(context, account, ack, *saved);

    // An immediate transaction takes the write lock at its start, so no other writer can change
    // the ledger or the served page between the checks and the writes that rely on them.
    auto begun = db::Transaction::immediate(db);
    if (!begun) return fail(fmt::format("Unable to begin continuity acknowledgement: {}", begun.error()));
    auto transaction = std::move(*begun);
    if (auto applied = apply_continuity_ack(context, ack); !applied) {
        (void)transaction.rollback();
        // The refusal itself is returned; the outcome of the rollback is dropped so that it cannot
        // replace the reason.
        return applied;
    }
    if (auto committed = transaction.commit(); !committed) {
        (void)transaction.rollback();
        return fail(fmt::format("Unable to commit continuity acknowledgement: {}", committed.error()));
    }
    return {};
}

}  // namespace orvel
