/*
 * Settles an activation request once, as accepted or rejected. The usual path opens the sealed
 * request, appends a receipt event built from it and then moves the row to its final status; a row
 * with no sealed identity can merely be marked rejected. Ids are derived from the account and
 * activation, so asking again for the same outcome returns the earlier result, while asking for
 * the other one fails. The event and the row are separate writes with checks after them, so the
 * caller must roll its transaction back on failure to keep them in step.
 */
#include "ombrel/pellion/pellion_activation_receipts.h"

#include "core/text.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_bridge_ids.h"
#include "ombrel/pellion/pellion_bridge_tables.h"

namespace orvel {
namespace {

// The fields are filled by position, so their order has to match the column list in
// read_activation. Both receipt ids are empty while a request is open, and stay empty on a row
// rejected without a receipt.
struct ActivationRow {
    std::string conversation_id;
    std::optional<std::string> receipt_event_id;
    std::optional<std::string> receipt_id;
    std::string status;
    std::optional<std::string> protected_identity_json;
    std::int64_t request_revision = 1;
    std::string source_device_id;
    std::string request_event_id;
    std::int64_t account_generation = 0;
};

Result<std::optional<ActivationRow>> read_activation(WorkspaceDatabase& db, std::string_view account_ref,
                                                     std::string_view activation_id) {
    return db.query_optional(
        "SELECT conversation_id, receipt_event_id, receipt_id, status, protected_identity_json, request_revision,"
        " source_device_id, request_event_id, account_generation"
        " FROM pellion_activations WHERE owner_account_ref=?1 AND activation_id=?2",
        [](const db::Statement& row) {
            return ActivationRow{row.column_text(0),          row.column_optional_text(1), row.column_optional_text(2),
                                 row.column_text(3),          row.column_optional_text(4), row.column_int64(5),
                                 row.column_text(6),          row.column_text(7),          row.column_int64(8)};
        },
        account_ref, activation_id);
}

}  // namespace

std::string pellion_activation_receipt_event_id(std::string_view account_ref, std::string_view activation_id) {
    return derive_pellion_bridge_id(kPellionActivationEventPrefix, account_ref, activation_id, "receipted");
}

Result<std::optional<std::string>> receipt_pellion_activation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                              std::string_view activation_id, std::string_view status,
                                                              const std::optional<std::string>& reason) {
    const auto& authority = author.authority;
    if (status != "accepted" && status != "rejected") return fail("Pellion activation materialization status is invalid");
    const auto& account = authority.active_account_ref;
    const auto row = TRY(read_activation(db, account, activation_id));
    if (!row) return fail("Pellion activation request was not found");
    const auto event_id = pellion_activation_receipt_event_id(account, activation_id);
    // The receipt id depends on the status, while the event id does not. Accepting and rejecting
    // one activation would therefore give two receipt ids but the same event id.
    const auto receipt_id = derive_pellion_bridge_id(kPellionActivationReceiptPrefix, account, activation_id, status);
    // A receipt already exists. It counts as a repeat when the status and both derived ids agree;
    // otherwise the first outcome stands and the call fails.
    if (row->receipt_event_id && row->receipt_id) {
        if (row->status == status && *row->receipt_event_id == event_id && *row->receipt_id == receipt_id)
            return std::optional<std::string>{*row->receipt_id};
        return fail("Pellion activation already has terminal receipt " + *row->receipt_event_id);
    }
    // Rejected earlier without a receipt: a second rejection is a quiet repeat with no id to
    // return, and an acceptance is refused.
    if (row->status == "rejected") {
        if (status == "rejected") return std::optional<std::string>{};
        return fail("Pellion activation already has a terminal status");
    }
    if (row->status != "requested") return fail("Pellion activation already has a terminal status");
    // Acceptance alone needs the current generation. A request from generation 3 can still be
    // rejected when the account is at 4, which is how a stale one gets closed.
    if (status == "accepted" && row->account_generation != authority.authority_revision)
        return fail("Pellion activation belongs to a stale account generation");
    const auto now = now_rfc3339_utc(author.clock);
    // With no sealed identity there is no request data to build a receipt from. Acceptance is
    // refused, and rejection changes the row without appending an event.
    if (!row->protected_identity_json) {
        if (status == "accepted") return fail("Pellion activation identity requires protected migration repair");
        if (auto rejected = db.run("UPDATE pellion_activations SET status='rejected', receipted_at=?1, updated_at=?1"
                                   " WHERE owner_account_ref=?2 AND activation_id=?3 AND status='requested'"
                                   " AND receipt_event_id IS NULL AND receipt_id IS NULL",
                                   now, account, activation_id);
            !rejected)
            return fail("Unable to reject legacy Pellion activation: " + rejected.error());
        // No changed row means it left 'requested', or gained a receipt id, after it was read.
        if (db.changes() != 1) return fail("Pellion legacy activation changed before rejection");
        TRY(require_unchanged_account_authority(db, authority));
        return std::optional<std::string>{};
    }
    const auto binding =
        pellion_activation_identity_binding(account, activation_id, row->request_revision, row->source_device_id);
    auto data = TRY(open_protected_continuity_json(author.data_keys, db, binding, *row->protected_identity_json));
    if (!data.is_object()) return fail("Pellion activation protected identity is not an object");
    // The receipt carries the request's own data; these keys are added to it, or replace values of
    // the same name.
    data["receiptId"] = receipt_id;
    data["status"] = std::string(status);
    // The limit counts bytes, not characters: a reason in three-byte characters keeps at most 133
    // of them.
    if (reason) data["reason"] = std::string(utf8_prefix_within_bytes(*reason, 400));
    // The receipt must go on the stream that carried the request, and the ledger entry of the
    // request event is where that stream is found.
    const auto stream = TRY(db.query_optional(
        "SELECT stream_id FROM ombrel_continuity_ledger WHERE owner_account_ref=?1 AND event_id=?2",
        [](const db::Statement& r) { return r.column_text(0); }, account, row->request_event_id));
    if (!stream) return fail("Pellion activation request stream is unavailable");
    PellionEventAppend draft;
    draft.event_id = event_id;
    draft.stream_id = *stream;
    draft.entity_id = receipt_id;
    draft.correlation_id = std::string(activation_id);
    draft.causation_id = std::string(activation_id);
    draft.event_type = "pellion.activation.receipted";
    draft.revision = 1;
    draft.data = std::move(data);
    TRY(append_pellion_continuity_event(db, author, draft));
    // The status condition stops a second outcome from overwriting the first; the change count
    // below turns such a miss into an error.
    if (auto stored = db.run("UPDATE pellion_activations SET receipt_event_id=?1, receipt_id=?2, status=?3,"
                             " receipted_at=?4, updated_at=?4"
                             " WHERE owner_account_ref=?5 AND activation_id=?6 AND status='requested'",
                             event_id, receipt_id, status, now, account, activation_id);
        !stored)
        return fail("Unable to persist Pellion activation receipt: " + stored.error());
    if (db.changes() != 1) return fail("Pellion activation changed before receipt materialization");
    TRY(require_unchanged_account_authority(db, authority));
    return std::optional<std::string>{receipt_id};
}

}  // namespace orvel
