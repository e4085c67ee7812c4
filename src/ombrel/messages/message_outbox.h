#pragma once
// The desktop's record of every message it queued for the phone: one sealed
// item per message in the continuity receipts table (kind "desktop-outbox"),
// marked delivered when the phone acknowledges its event. None of these opens
// a transaction: they run in the queueing, retry or acknowledgement one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kOutboxDispatchDependency =
    "Waiting for an authenticated Ombrel pull and matching signed acknowledgement";
inline constexpr std::string_view kOutboxItemUndecodable = "Unable to decode protected desktop message outbox item.";

struct OmbrelMessagesOutboxItem {
    std::string receipt_id;
    std::string idempotency_key;
    std::string request_fingerprint;
    std::string status;
    std::int64_t attempt_count = 0;
    std::optional<std::string> last_error;
    std::string dispatch_dependency = std::string(kOutboxDispatchDependency);
    ContinuityEventEnvelope event;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> sync_receipt_id;

    bool operator==(const OmbrelMessagesOutboxItem&) const = default;
};

// A signed event waiting for the phone's pull: queued, no attempt yet, created now.
OmbrelMessagesOutboxItem queued_message_outbox_item(std::string receipt_id, std::string idempotency_key,
                                                    std::string request_fingerprint, ContinuityEventEnvelope event,
                                                    const std::string& now);

// Compact, members in declaration order, absent texts as null.
Result<std::string> OmbrelMessagesOutboxItem_write_json(const OmbrelMessagesOutboxItem& item);
// Unknown members skipped, a repeated one refused.
Result<OmbrelMessagesOutboxItem> OmbrelMessagesOutboxItem_read_json(std::string_view text);

// "receipt.outbox." and the first 24 hex digits of SHA-256 of the event id.
std::string outbox_receipt_id_for_event(std::string_view event_id);

Status record_message_outbox_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                     const AccountAuthority& authority, const OmbrelMessagesOutboxItem& item);

// Newest first; with a conversation id only that conversation's items. Any row
// that fails to open or check fails the whole read.
Result<std::vector<OmbrelMessagesOutboxItem>> read_message_outbox_items(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const AccountAuthority& authority,
    const std::optional<std::string>& conversation_id);

// The items of the given events, and the `newest_undelivered` newest items of
// the account not yet delivered, newest first; with a conversation id only
// that conversation's. Only these rows are opened and checked.
struct OutboxItemSelection {
    std::vector<std::string> event_ids;
    std::int64_t newest_undelivered = 0;
};
Result<std::vector<OmbrelMessagesOutboxItem>> read_selected_message_outbox_items(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const AccountAuthority& authority,
    const OutboxItemSelection& selection, const std::optional<std::string>& conversation_id);

// The account's items, by the status their rows carry; none is opened.
struct OutboxItemCounts {
    std::int64_t total = 0;
    std::int64_t delivered = 0;
};
Result<OutboxItemCounts> count_message_outbox_items(WorkspaceDatabase& db, const AccountAuthority& authority);

// Reseals an item in its row (status and receipt_json only).
Status rewrite_message_outbox_item(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                   const AccountAuthority& authority, const OmbrelMessagesOutboxItem& item);

// Marks the queued items of the acknowledged stream and events delivered, with
// their message rows; the number marked. A row that fails its checks is named
// on stderr and left as it is, so one damaged row cannot block every
// acknowledgement of the account.
Result<std::int64_t> mark_message_outbox_delivered(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                   const AccountAuthority& authority, std::string_view stream_id,
                                                   std::span<const std::string> event_ids, std::string_view ack_id,
                                                   const Clock& clock);

}  // namespace orvel
