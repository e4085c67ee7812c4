#include "ombrel/ledger/continuity_push_append.h"

#include <fmt/format.h>

#include "core/sha256.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/ledger/push_idempotency.h"

namespace orvel {

Result<ContinuityAppendReceipt> append_continuity_push(const ContinuityPushContext& context,
                                                       const ContinuityPush& push) {
    auto& db = context.db;
    TRY(ensure_account_authority_unchanged(db, context.captured));
    const auto now = now_rfc3339_utc(context.clock);
    ContinuityAppendReceipt receipt;
    receipt.account_ref = push.account_ref;
    receipt.receipt_id = "receipt.continuity." +
                         sha256_hex(fmt::format("{}:{}:{}", context.session.trusted_device_id,
                                                context.idempotency_key, context.request_hash))
                             .substr(0, 24);
    receipt.request_id = push.request_id;
    receipt.trusted_device_id = context.session.trusted_device_id;
    receipt.stream_id = push.stream_id;
    receipt.created_at = now;

    for (const auto& event : push.events) {
        const auto stored = TRY(read_continuity_event_content_hash(db, event.event_id));
        if (!stored) {
            TRY(insert_continuity_ledger_event(db, context.data_keys, event, now));
            receipt.accepted_event_ids.push_back(event.event_id);
        } else if (*stored == event.integrity.content_hash) {
            receipt.replayed_event_ids.push_back(event.event_id);
        } else {
            auto detail = build_rejected_envelope_detail(event);
            detail["receivedContentHash"] = event.integrity.content_hash;
            detail["storedContentHash"] = *stored;
            ContinuityConflictReceipt conflict{make_continuity_conflict_id("event-id", event.event_id),
                                               "event-id", event.entity_id, event.revision,
                                               {event.event_id}, event.event_id, "event-id-hash-mismatch", true,
                                               std::move(detail)};
            TRY(upsert_continuity_conflict(db, context.data_keys, conflict, now));
            receipt.conflicts.push_back(std::move(conflict));
        }
    }
    receipt.status = continuity_append_status(receipt);
    // A push that found gaps or only conflicts is not settled: the phone's retry
    // under the same key must run again rather than replay this answer.
    if (!is_settled_continuity_append_status(receipt.status)) return receipt;
    const auto text = TRY(ContinuityAppendReceipt_write_json(receipt));
    TRY(save_push_idempotency_receipt(db, context.data_keys, push.account_ref, context.session.trusted_device_id,
                                      context.idempotency_key, context.request_hash, text, now));
    return receipt;
}

}  // namespace orvel
