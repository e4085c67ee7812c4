#pragma once
// What an older phone's whole-state sync payload writes for the signed-in
// account: the sync state, the device, domains, cursors, imported agents, node
// memory, and the messages, projects and receipts as node events and nodes.
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/wire/sync_import_payload.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Inside the caller's transaction; on an error the caller rolls back. A device
// the account revoked stays revoked: only pairing trusts it again.
Status apply_ombrel_legacy_sync_payload(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                        std::string_view account_ref, const Clock& clock);

}  // namespace orvel
