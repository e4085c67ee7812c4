#pragma once
// The read models of the "cards", "receipts", "attachments" and
// "contacts.agents" domains: one row each, its content sealed, a few ids and
// states in plain columns for filtering and joins.
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kAttachmentBlobUnverified =
    "Continuity attachment cannot be projected until its blob is fully verified";

// By the exact "cardKind": "rich", "tool" or "activeThinking"; any other kind
// is sealed and then written nowhere.
Status project_card_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityEventEnvelope& envelope);
Status project_receipt_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                             const ContinuityEventEnvelope& envelope);
// A named blob must have a complete artifact manifest of the account.
Status project_attachment_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                const ContinuityEventEnvelope& envelope);
// Kind "agent" for event types beginning "agent.", else "contact".
Status project_contact_agent_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                   const ContinuityEventEnvelope& envelope);

}  // namespace orvel
