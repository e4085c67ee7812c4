#include "ombrel/messages/message_read_indexes.h"

#include <string_view>

namespace orvel {

namespace {

// The ledger's own entity index came with account scoping; the archive's, the
// cards' and the attachments' lookups by what a page shows did not. The
// undelivered outbox rows have an index of their own, so the newest of them
// are found without walking a long delivered history. A conversation's first
// agent sender is looked up through the few messages that name one: most name
// none, and the summary walked all of a conversation's messages to learn that.
constexpr std::string_view kMessageReadIndexesSql = R"sql(
CREATE INDEX IF NOT EXISTS idx_continuity_ledger_archive_owner_entity ON ombrel_continuity_ledger_archive (owner_account_ref, entity_id, revision);
CREATE INDEX IF NOT EXISTS idx_continuity_rich_message_blocks_owner_conversation ON ombrel_continuity_rich_message_blocks (owner_account_ref, conversation_id, message_id);
CREATE INDEX IF NOT EXISTS idx_continuity_tool_cards_owner_conversation ON ombrel_continuity_tool_cards (owner_account_ref, conversation_id, message_id);
CREATE INDEX IF NOT EXISTS idx_continuity_active_thinking_cards_owner_conversation ON ombrel_continuity_active_thinking_cards (owner_account_ref, conversation_id, message_id);
CREATE INDEX IF NOT EXISTS idx_continuity_attachments_owner_parent ON ombrel_continuity_attachments (owner_account_ref, parent_id);
CREATE INDEX IF NOT EXISTS idx_continuity_receipts_owner_kind_status ON ombrel_continuity_receipts (owner_account_ref, kind, status);
CREATE INDEX IF NOT EXISTS idx_continuity_messages_owner_conversation_sender ON ombrel_continuity_messages (owner_account_ref, conversation_id, tombstone, stream_sequence, occurred_at, message_id, sender_agent_id) WHERE sender_agent_id IS NOT NULL AND TRIM(sender_agent_id) != '';
CREATE INDEX IF NOT EXISTS idx_continuity_receipts_owner_kind_undelivered ON ombrel_continuity_receipts (owner_account_ref, kind, created_at) WHERE status != 'delivered';
)sql";

}  // namespace

Status ensure_message_read_indexes(WorkspaceDatabase& db) { return db.execute(kMessageReadIndexesSql); }

}  // namespace orvel
