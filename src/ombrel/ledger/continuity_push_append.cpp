/*
 * Applies a validated push to the ledger one event at a time and builds the receipt that tells the
 * phone what became of it. PushAppend carries the receipt through the loop: take sorts an event
 * into replayed, conflicting, accepted or held behind a gap, and append does the writing for
 * accepted ones. After the events come the blob manifests, a second account check, the stored
 * receipt, the sync state and, for a settled status, the idempotency record. Event order matters,
 * because an accepted event moves the sequence expected next. An error can leave earlier writes in
 * place, so the caller has to roll its transaction back.
 */
#include "ombrel/ledger/continuity_push_append.h"

#include <variant>

#include <fmt/format.h>

#include "core/sha256.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "ombrel/ledger/continuity_blob_manifests.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "ombrel/projection/continuity_projection_gate.h"
#include "ombrel/projection/conversation_message_projection.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "ombrel/ledger/continuity_gap_tracking.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "ombrel/ledger/push_idempotency.h"

namespace orvel {

namespace {

// The active account is read from the database on each call instead of taken from the captured
// authority. The reference is parsed before it is compared, so a malformed one fails with the
// parser's error and not as another account's.
Status check_active_account(WorkspaceDatabase& db, std::string_view account_ref) {
    const auto authority = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(account_ref));
    if (account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    return {};
}

// The conflict id is built from the kind and the material alone, so callers must choose material
// that singles out the clash. The callers add their own facts, such as the expected sequence, to
// the detail before recording it.
ContinuityConflictReceipt rejected_event(const ContinuityEventEnvelope& event, std::string_view kind,
                                         std::string_view material, std::vector<std::string> candidates,
                                         std::string winner, std::string rule) {
    return ContinuityConflictReceipt{make_continuity_conflict_id(kind, material),
                                     std::string(kind),
                                     event.entity_id,
                                     event.revision,
                                     std::move(candidates),
                                     std::move(winner),
                                     std::move(rule),
                                     true,
                                     build_rejected_envelope_detail(event)};
}

// One instance serves one push. It keeps references to the context and the captured authority, so
// both must outlive it, and one timestamp, so the rows written for a push share the same time.
class PushAppend {
public:
    PushAppend(const ContinuityPushContext& context, const AccountAuthority& captured, std::string now)
        : context_(context), db_(context.db), captured_(captured), now_(std::move(now)) {}

    // The row is written before the receipt lists the conflict, so the receipt cannot name one
    // whose write failed. The argument is taken by value because it is moved into the list
    // afterwards.
    Status record_conflict(ContinuityConflictReceipt conflict) {
        TRY(upsert_continuity_conflict(db_, context_.data_keys, conflict, now_));
        receipt.conflicts.push_back(std::move(conflict));
        return {};
    }

    // Insert, project, repair the stream's gaps, list the id.
    Status append(const ContinuityEventEnvelope& event) {
        // The order counts: gaps are repaired after the insert so that the new row can be taken
        // into account. A conflict from the projection does not undo the insert, so one event can
        // be listed as accepted and also bring a conflict.
        TRY(insert_continuity_ledger_event(db_, context_.data_keys, event, now_));
        if (auto conflict = TRY(apply_continuity_event_projection(db_, context_.data_keys, event)))
            TRY(record_conflict(*conflict));
        TRY(repair_continuity_gaps(db_, event.stream_id, now_));
        receipt.accepted_event_ids.push_back(event.event_id);
        has_conversation_event = has_conversation_event || event.payload.domain == "conversations.messages";
        return {};
    }

    // The receipt has room for one adopted sequence, so a later adoption in the same push replaces
    // the earlier: after 5 and then 9 it holds 9.
    void adopt(std::int64_t sequence) {
        receipt.baseline_adopted = true;
        receipt.adopted_sequence = sequence;
    }

    // False once a kept gap ends the push's events.
    Result<bool> take(const ContinuityEventEnvelope& event) {
        // The id is looked up before any sequence test so that a resent event counts as replayed.
        // With events held up to 6, a resend of event 4 would otherwise fall below the expected 7
        // and be recorded as out of order.
        if (const auto stored = TRY(read_continuity_event_content_hash(db_, event.event_id))) {
            // A failure here is an error and fails the whole push, unlike the hash mismatch below,
            // which is recorded as a conflict while the loop goes on.
            TRY(check_continuity_previous_hash(db_, event));
            if (*stored == event.integrity.content_hash) {
                receipt.replayed_event_ids.push_back(event.event_id);
                return true;
            }
            // Both sides carry the same event id, so the candidates and the winner cannot tell
            // them apart; the two content hashes in the detail do. The stored content stays as it
            // is.
            auto conflict = rejected_event(event, "event-id", event.event_id, {event.event_id}, event.event_id,
                                           "event-id-hash-mismatch");
            conflict.detail["receivedContentHash"] = event.integrity.content_hash;
            conflict.detail["storedContentHash"] = *stored;
            TRY(record_conflict(std::move(conflict)));
            return true;
        }

        TRY(check_active_account(db_, event.origin.account_ref));
        const auto& account = captured_.active_account_ref;
        // A place in the ledger is the account, source device, stream and sequence together. A row
        // found here has another event id, since an equal id was dealt with above. The stored
        // event wins, and the new one is recorded as a conflict without being inserted.
        const auto holder = TRY(db_.query_optional(
            "SELECT event_id FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND source_device_id = ?2 "
            "AND stream_id = ?3 AND stream_sequence = ?4 LIMIT 1",
            [](const db::Statement& row) { return row.column_text(0); }, account, event.origin.device_id,
            event.stream_id, event.stream_sequence));
        if (holder) {
            auto conflict = rejected_event(
                event, "source-sequence",
                fmt::format("{}:{}:{}", event.origin.device_id, event.stream_id, event.stream_sequence),
                {*holder, event.event_id}, *holder, "source-device-stream-sequence-unique");
            conflict.detail["existingEventId"] = *holder;
            TRY(record_conflict(std::move(conflict)));
            return true;
        }

        // With last at 6, event 7 is appended, event 5 is a conflict and event 9 goes to gap
        // tracking. With last at 0 the stream has no baseline yet: event 1 is simply appended,
        // while event 40 is appended and 40 adopted as the starting point.
        const auto last = TRY(read_last_continuity_stream_sequence(db_, event.stream_id));
        const auto sequence = event.stream_sequence;
        const auto expected = last + 1;
        if (sequence < expected) {
            // The expected sequence is part of the material, so the same late event pushed again
            // after the stream has moved on is described by different material.
            auto conflict = rejected_event(event, "sequence",
                                           fmt::format("{}:{}:{}", event.stream_id, expected, event.event_id),
                                           {event.event_id}, "", "stream-sequence-out-of-order");
            conflict.detail["expectedSequence"] = expected;
            TRY(record_conflict(std::move(conflict)));
            return true;
        }
        if (sequence == expected || last == 0) {
            TRY(append(event));
            if (sequence > expected) adopt(sequence);
            return true;
        }
        // Reached only when events are missing in a stream that already has some: last 6 and
        // sequence 9 leave out 7 and 8. If the decision is to keep the gap, event 9 is not
        // inserted and the loop stops. Otherwise the stream jumps to 9, which is adopted and
        // appended.
        const ContinuityGapContext gaps{db_, context_.data_keys, captured_, context_.session.trusted_device_id, now_};
        const auto decision = TRY(track_continuity_gap(gaps, event, last));
        if (const auto* kept = std::get_if<ContinuityGap>(&decision)) {
            receipt.gaps.push_back(*kept);
            return false;
        }
        adopt(sequence);
        TRY(append(event));
        return true;
    }

    ContinuityAppendReceipt receipt;
    bool has_conversation_event = false;

private:
    const ContinuityPushContext& context_;
    WorkspaceDatabase& db_;
    const AccountAuthority& captured_;
    std::string now_;
};

Status store_push_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityAppendReceipt& receipt,
                          std::string_view text) {
    // Replace mode lets a receipt be written again under the same id. That happens when a push
    // whose status was not settled is retried with the same key and body, since the id is derived
    // from those.
    return store_continuity_receipt(db, data_keys,
                                    ContinuityReceiptRow{.account_ref = receipt.account_ref,
                                                         .receipt_id = receipt.receipt_id,
                                                         .request_id = receipt.request_id,
                                                         .device_id = receipt.trusted_device_id,
                                                         .kind = "push",
                                                         .status = receipt.status,
                                                         .created_at = receipt.created_at},
                                    text, ReceiptWrite::replace);
}

}  // namespace

Result<ContinuityAppendReceipt> append_continuity_push(const ContinuityPushContext& context,
                                                       const ContinuityPush& push) {
    auto& db = context.db;
    if (!context.captured.authority)
        return fail(std::string(kAccountAuthoritySignInRequired));
    const auto& captured = *context.captured.authority;
    const auto now = now_rfc3339_utc(context.clock);
    PushAppend append(context, captured, now);
    auto& receipt = append.receipt;
    const auto& trusted_device_id = context.session.trusted_device_id;
    receipt.account_ref = captured.active_account_ref;
    // The id depends on the device, key and request hash alone, so a retry of the same request
    // gets the same id. It keeps 24 hex digits of the digest, which is 96 bits.
    receipt.receipt_id =
        "receipt.continuity." +
        sha256_hex(fmt::format("{}:{}:{}", trusted_device_id, context.idempotency_key, context.request_hash))
            .substr(0, 24);
    receipt.request_id = push.request_id;
    receipt.trusted_device_id = trusted_device_id;
    receipt.stream_id = push.stream_id;
    receipt.created_at = now;

    // After a kept gap the remaining events are not looked at and appear in none of the receipt's
    // lists. The manifests below are still taken in that case.
    for (const auto& event : push.events)
        if (!TRY(append.take(event))) break;
    for (const auto& manifest : push.blobs.manifests)
        TRY(accept_continuity_blob_manifest(db, context.data_keys, manifest, receipt.created_at));

    // Checked again after the events are written: if the account authority has changed since it
    // was captured, the error makes the caller roll back all of this push.
    TRY(ensure_account_authority_unchanged(db, context.captured));
    // The status is worked out from the lists, so it must follow the loop, and it must precede the
    // JSON text, which is stored both as the receipt and under the idempotency key.
    receipt.status = continuity_append_status(receipt);
    TRY(check_active_account(db, receipt.account_ref));
    const auto text = TRY(ContinuityAppendReceipt_write_json(receipt));
    TRY(store_push_receipt(db, context.data_keys, receipt, text));
    // The push is this phone's sync: the sync state says when, and how many
    // conversations the store holds now; counted only when this push wrote one.
    std::optional<std::int64_t> conversations;
    if (append.has_conversation_event)
        conversations = TRY(count_continuity_conversations(db, receipt.account_ref));
    TRY(record_ombrel_continuity_sync(db, receipt.account_ref, now, conversations));
    // A status that is not settled leaves the key unsaved, so a retry with the same key runs the
    // append again instead of being given the old answer.
    if (is_settled_continuity_append_status(receipt.status))
        TRY(save_push_idempotency_receipt(db, context.data_keys, receipt.account_ref, trusted_device_id,
                                          context.idempotency_key, context.request_hash, text, receipt.created_at));
    return receipt;
}

}  // namespace orvel
