#pragma once
// What an older phone's whole-state sync payload writes for the signed-in
// account. Least form until the continuity ledger's second part owns it: the
// device, the domains, the node memory (summary, nodes, edges, events, and the
// messages and receipts as node events) and the sync state fields; agents,
// cursors and projects are not written yet.
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/sync_import_payload.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Inside the caller's transaction; on an error the caller rolls back. A device
// the account revoked stays revoked: only pairing trusts it again.
Status apply_ombrel_legacy_sync_payload(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                        std::string_view account_ref, const Clock& clock);

}  // namespace orvel
