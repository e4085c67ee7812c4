#pragma once
// The bodies of the message commands on an open workspace database: each holds
// the account authority transition lock across its reads and writes (the
// snapshot only while it takes and confirms the authority around its one read
// transaction), and the sending ones ring the outbox doorbell only after
// releasing it (the ring's own preparation takes that lock).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/messages/message_outbox.h"
#include "ombrel/messages/message_read_model.h"
#include "ombrel/messages/outbound_message_queue.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Started with a copy of the event id once the lock is released.
using OutboxDoorbellRing = std::function<void(std::string event_id)>;

struct MessageCommandKeys {
    OsKeyringKeyStore& data_keys;
    OsKeyringKeyStore& signing_keys;
};

// "<n> protected continuity row(s) could not ..." or null for 0.
nlohmann::ordered_json ombrel_messages_warning_json(std::uint64_t degraded);
nlohmann::ordered_json ombrel_outbox_item_json(const OmbrelMessagesOutboxItem& item);

// What the snapshot and a conversation's newest page list of the outbox beside
// their messages' own items: the newest not yet delivered ("outboxCounts"
// counts them all).
inline constexpr std::int64_t kListedUndeliveredItems = 20;
// A conversation read without a limit holds every message; the page asks for
// its newest messages a limited page at a time, and for earlier ones by `before`.
inline constexpr std::int64_t kLargestMessagePage = 500;

// OmbrelMessagesSnapshot, its outbox as above, and "outboxCounts" ("total",
// "delivered", "pending"), as compact JSON text, answered from the last one read
// while nothing it was read from has changed (message_snapshot_keep.h); only
// "updatedAt" is new.
Result<std::string> read_ombrel_messages_snapshot_text(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                       const Clock& clock);
// OmbrelConversationView of one page of messages with what belongs to them,
// "hasEarlier" and "messageCount" (the live messages of the conversation). The
// newest page also holds the cards, receipts and outbox items tied to no live
// message, and the conversation's newest undelivered outbox items.
Result<nlohmann::ordered_json> read_ombrel_messages_conversation(WorkspaceDatabase& db,
                                                                 OsKeyringKeyStore& data_keys,
                                                                 std::string_view conversation_id,
                                                                 const OmbrelMessagePageRequest& page = {});
Result<OmbrelMessagesOutboxItem> queue_ombrel_messages_outbound(WorkspaceDatabase& db, MessageCommandKeys keys,
                                                                const OmbrelOutboundMessageInput& input,
                                                                const Clock& clock, const OutboxDoorbellRing& ring);
Result<OmbrelMessagesOutboxItem> retry_ombrel_messages_outbox(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                              std::string_view event_id, const Clock& clock,
                                                              const OutboxDoorbellRing& ring);

// "data:<type>;base64,<bytes>" for a stored image type; null for no row or a
// type that is not a plain image type (the phone writes the type).
std::optional<std::string> continuity_avatar_data_url(std::string_view content_type, std::string_view bytes);
Result<std::optional<std::string>> read_continuity_avatar_asset(WorkspaceDatabase& db, std::string_view reference);

}  // namespace orvel
