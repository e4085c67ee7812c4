/*
 * Turns outbox items into JSON text, hands that text to the sealed receipt store, and opens and
 * checks it again when rows are read back. The status is held twice, inside the sealed text and in
 * the row's plain column: the SQL here filters and counts by the column without opening anything,
 * so a change has to reach both. The two list reads and the delivery marking end by confirming
 * that the account authority is still the one they were given, and return an error instead of
 * their result if it is not.
 */
#include "ombrel/messages/message_outbox.h"

#include <algorithm>
#include <cstdio>

#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/sha256.h"
#include "ombrel/crypto/continuity_receipt_rows.h"

namespace orvel {

namespace message_outbox {

// Stored in the rows and passed along whenever one is sealed or opened, so under another value the
// rows already written would no longer be found.
constexpr std::string_view kKind = "desktop-outbox";
constexpr std::string_view kDeviceBindingFailed = "continuity_data_unavailable: protected outbox device binding failed";
constexpr std::string_view kAccountBindingFailed =
    "continuity_data_unavailable: protected outbox account binding failed";
constexpr std::string_view kOtherAccount = "account_authority_denied: request belongs to another account";

// Opens one row and ties the decoded item to it: the event's origin device must equal the row's
// device column, and its origin account must be the one being read. A decode failure is reported
// with one fixed text, without the parser's own detail.
Result<OmbrelMessagesOutboxItem> open_row(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                          std::string_view account, const SealedContinuityReceipt& row) {
    const auto text = TRY(open_continuity_receipt(db, data_keys, account, kKind, row));
    auto item = OmbrelMessagesOutboxItem_read_json(text);
    if (!item) return fail(kOutboxItemUndecodable);
    if (item->event.origin.device_id != row.device_id) return fail(kDeviceBindingFailed);
    // Checked before the comparison below, so a malformed account reference is reported as a
    // failed binding and not as a request of another account.
    if (!parse_account_authority_ref(item->event.origin.account_ref)) return fail(kAccountBindingFailed);
    if (item->event.origin.account_ref != account) return fail(kOtherAccount);
    return std::move(*item);
}

// An item whose payload is no object, or whose conversationId is missing or not text, belongs to
// no conversation: a filtered read leaves it out without an error, an unfiltered one still returns
// it.
bool in_conversation(const OmbrelMessagesOutboxItem& item, const std::string& conversation_id) {
    const auto& data = item.event.payload.data;
    if (!data.is_object()) return false;
    const auto found = data.find("conversationId");
    return found != data.end() && found->is_string() && found->get_ref<const std::string&>() == conversation_id;
}

}  // namespace message_outbox

OmbrelMessagesOutboxItem queued_message_outbox_item(std::string receipt_id, std::string idempotency_key,
                                                    std::string request_fingerprint, ContinuityEventEnvelope event,
                                                    const std::string& now) {
    // The attempt count, last error, dispatch dependency and sync receipt id are not named here
    // and keep their member defaults.
    return OmbrelMessagesOutboxItem{
        .receipt_id = std::move(receipt_id),
        .idempotency_key = std::move(idempotency_key),
        .request_fingerprint = std::move(request_fingerprint),
        .status = "queued",
        .event = std::move(event),
        .created_at = now,
        .updated_at = now,
    };
}

Result<std::string> OmbrelMessagesOutboxItem_write_json(const OmbrelMessagesOutboxItem& item) {
    // The event is serialized first because that can fail; its finished JSON is then embedded as
    // it is, not quoted as text. The names below must match those the reader asks for.
    const auto event = TRY(ContinuityEventEnvelope_to_json_string(item.event));
    return JsonRecordWriter()
        .text("receiptId", item.receipt_id)
        .text("idempotencyKey", item.idempotency_key)
        .text("requestFingerprint", item.request_fingerprint)
        .text("status", item.status)
        .integer("attemptCount", item.attempt_count)
        .optional_text("lastError", item.last_error)
        .text("dispatchDependency", item.dispatch_dependency)
        .raw("event", event)
        .text("createdAt", item.created_at)
        .text("updatedAt", item.updated_at)
        .optional_text("syncReceiptId", item.sync_receipt_id)
        .finish();
}

Result<OmbrelMessagesOutboxItem> OmbrelMessagesOutboxItem_read_json(std::string_view text) {
    // The fields below write straight into this local item through references. A failed read
    // returns the error, so a half-filled item does not reach the caller.
    OmbrelMessagesOutboxItem item;
    TextField fields[] = {
        text_field("receiptId", item.receipt_id),
        text_field("idempotencyKey", item.idempotency_key),
        text_field("requestFingerprint", item.request_fingerprint),
        text_field("status", item.status),
        i64_field("attemptCount", item.attempt_count),
        optional_text_field("lastError", item.last_error),
        TextField{"dispatchDependency", FieldPresence::defaulted,
                  [&](JsonTextReader& reader) -> Status {
                      item.dispatch_dependency = TRY(reader.read_text());
                      return {};
                  },
                  [&] { item.dispatch_dependency = std::string(kOutboxDispatchDependency); }},
        TextField{"event", FieldPresence::required,
                  [&](JsonTextReader& reader) -> Status {
                      item.event = TRY(ContinuityEventEnvelope_deserialize(reader));
                      return {};
                  },
                  {}},
        text_field("createdAt", item.created_at),
        text_field("updatedAt", item.updated_at),
        optional_text_field("syncReceiptId", item.sync_receipt_id),
    };
    TRY(read_whole_text(text, [&](JsonTextReader& reader) {
        return read_text_record(reader, "OmbrelMessagesOutboxItem", fields);
    }));
    return item;
}

// Being computed from the event id alone, the row of an event can be found without opening any
// item. The result has 39 characters: 15 of prefix and 24 hex digits, which are 96 bits of the
// hash.
std::string outbox_receipt_id_for_event(std::string_view event_id) {
    return "receipt.outbox." + sha256_hex(event_id).substr(0, 24);
}

Status record_message_outbox_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                     const AccountAuthority& authority, const OmbrelMessagesOutboxItem& item) {
    using namespace message_outbox;
    const auto& account = authority.active_account_ref;
    TRY(parse_account_authority_ref(item.event.origin.account_ref));
    if (item.event.origin.account_ref != account) return fail(kOtherAccount);
    const auto& data = item.event.payload.data;
    // Stays empty when the payload names no request as text; that does not stop the item from
    // being stored.
    std::string request_id;
    if (data.is_object() && data.contains("requestId") && data["requestId"].is_string())
        request_id = data["requestId"].get<std::string>();
    const auto text = TRY(OmbrelMessagesOutboxItem_write_json(item));
    return store_continuity_receipt(db, data_keys,
                                    ContinuityReceiptRow{.account_ref = account,
                                                         .receipt_id = item.receipt_id,
                                                         .request_id = std::move(request_id),
                                                         .device_id = item.event.origin.device_id,
                                                         .kind = std::string(kKind),
                                                         .status = item.status,
                                                         .created_at = item.created_at},
                                    text);
}

Result<std::vector<OmbrelMessagesOutboxItem>> read_message_outbox_items(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const AccountAuthority& authority,
    const std::optional<std::string>& conversation_id) {
    using namespace message_outbox;
    const auto& account = authority.active_account_ref;
    std::vector<OmbrelMessagesOutboxItem> items;
    // The conversation id is known only after opening, so a filtered read opens the account's
    // whole outbox too, and a damaged item of another conversation fails it.
    for (const auto& row : TRY(read_continuity_receipts(db, account, kKind))) {
        auto item = TRY(open_row(db, data_keys, account, row));
        if (conversation_id && !in_conversation(item, *conversation_id)) continue;
        items.push_back(std::move(item));
    }
    // Comes after the last row, so items opened while the authority was being replaced are not
    // returned.
    TRY(require_unchanged_account_authority(db, authority));
    return items;
}

Result<std::vector<OmbrelMessagesOutboxItem>> read_selected_message_outbox_items(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const AccountAuthority& authority,
    const OutboxItemSelection& selection, const std::optional<std::string>& conversation_id) {
    using namespace message_outbox;
    // A row that is both named and undelivered comes back once, as UNION drops the repeat. The
    // limit is applied before the conversation filter: if 3 of the 20 newest undelivered items
    // belong to the conversation, those 3 are returned, even when older ones exist. A limit of 0
    // adds none; SQLite takes a negative one as no limit.
    const auto& account = authority.active_account_ref;
    nlohmann::json receipt_ids = nlohmann::json::array();
    // The event id itself sits in the sealed text, out of SQL's reach. An event without an outbox
    // row matches nothing and is no error.
    for (const auto& event_id : selection.event_ids) receipt_ids.push_back(outbox_receipt_id_for_event(event_id));
    // The undelivered ones come from an index of their own, so a long delivered
    // history is never walked; the named ones by their receipt id (the "+" keeps
    // the kind's index, which would walk the whole outbox, out of that lookup).
    // The order is read_continuity_receipts' own.
    const auto rows = TRY(db.query_all(
        "SELECT receipt_id, device_id, receipt_json FROM (SELECT rowid AS row, receipt_id, device_id, receipt_json, "
        "created_at FROM ombrel_continuity_receipts WHERE owner_account_ref = ?1 AND receipt_id IN (SELECT value FROM "
        "json_each(?3)) AND +kind = ?2 UNION SELECT * FROM (SELECT rowid AS row, receipt_id, device_id, "
        "receipt_json, created_at FROM ombrel_continuity_receipts WHERE owner_account_ref = ?1 AND kind = ?2 AND "
        "status != 'delivered' ORDER BY created_at DESC, rowid DESC LIMIT ?4)) ORDER BY created_at DESC, row DESC",
        [](const db::Statement& r) {
            return SealedContinuityReceipt{r.column_text(0), r.column_text(1), r.column_text(2)};
        },
        account, kKind, to_compact_json(receipt_ids), selection.newest_undelivered));
    std::vector<OmbrelMessagesOutboxItem> items;
    for (const auto& row : rows) {
        auto item = TRY(open_row(db, data_keys, account, row));
        if (conversation_id && !in_conversation(item, *conversation_id)) continue;
        items.push_back(std::move(item));
    }
    TRY(require_unchanged_account_authority(db, authority));
    return items;
}

Result<OutboxItemCounts> count_message_outbox_items(WorkspaceDatabase& db, const AccountAuthority& authority) {
    // An aggregate without grouping yields one row even when nothing matches, so an empty outbox
    // counts as 0 and 0.
    return db.query_one(
        "SELECT COUNT(*), COUNT(*) FILTER (WHERE status = 'delivered') FROM ombrel_continuity_receipts WHERE "
        "owner_account_ref = ?1 AND kind = ?2",
        [](const db::Statement& r) { return OutboxItemCounts{r.column_int64(0), r.column_int64(1)}; },
        authority.active_account_ref, message_outbox::kKind);
}

Status rewrite_message_outbox_item(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                   const AccountAuthority& authority, const OmbrelMessagesOutboxItem& item) {
    // The sealed text and the status column are written from the same item, which keeps the two in
    // step. The row is addressed by the item's receipt id, so that must be unchanged since it was
    // read.
    const auto text = TRY(OmbrelMessagesOutboxItem_write_json(item));
    return reseal_continuity_receipt(db, data_keys, authority.active_account_ref, message_outbox::kKind,
                                     item.receipt_id, item.event.origin.device_id, item.status, text);
}

Result<std::int64_t> mark_message_outbox_delivered(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                   const AccountAuthority& authority, std::string_view stream_id,
                                                   std::span<const std::string> event_ids, std::string_view ack_id,
                                                   const Clock& clock) {
    using namespace message_outbox;
    const auto& account = authority.active_account_ref;
    std::int64_t marked = 0;
    for (const auto& row : TRY(read_continuity_receipts(db, account, kKind))) {
        auto item = open_row(db, data_keys, account, row);
        if (!item) {
            std::fprintf(stderr, "ombrel outbox: receipt %s left unmarked: %s\n", row.receipt_id.c_str(),
                         item.error().c_str());
            continue;
        }
        // An item already delivered is passed over, so a repeated acknowledgement marks nothing
        // and leaves the first one's id and time in place. An event id acknowledged on another
        // stream does not count either.
        if (item->status == "delivered" || item->event.stream_id != stream_id ||
            std::find(event_ids.begin(), event_ids.end(), item->event.event_id) == event_ids.end())
            continue;
        item->status = "delivered";
        item->last_error.reset();
        item->sync_receipt_id = std::string(ack_id);
        item->updated_at = now_rfc3339_utc(clock);
        TRY(rewrite_message_outbox_item(db, data_keys, authority, *item));
        // The event's entity id is the message id. This runs after the item was rewritten, so if
        // it fails the caller's transaction must be rolled back, or item and message would
        // disagree.
        TRY(db.run("UPDATE ombrel_continuity_messages SET status = 'delivered' WHERE owner_account_ref = ?1 AND "
                   "message_id = ?2",
                   account, item->event.entity_id));
        ++marked;
    }
    // Rows are already changed when this check fails; it is the caller's rollback that undoes
    // them.
    TRY(require_unchanged_account_authority(db, authority));
    return marked;
}

}  // namespace orvel
