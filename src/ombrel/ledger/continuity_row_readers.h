#pragma once
// The fixed reads of the phone-link tables for one account, each row turned into
// the record the sync status shows. A column of the wrong SQL type fails
// the whole read; stored JSON that does not parse reads as {} (a string list as []).
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ombrel/sync/ombrel_sync_rows.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Paired devices, by last_seen_at descending then label.
Result<std::vector<OmbrelDevice>> read_ombrel_device_rows(WorkspaceDatabase& db, std::string_view account_ref);
// Sync domains, by label.
Result<std::vector<OmbrelSyncDomain>> read_ombrel_sync_domain_rows(WorkspaceDatabase& db, std::string_view account_ref);
// Sync cursors, by domain id.
Result<std::vector<OmbrelSyncCursor>> read_ombrel_sync_cursor_rows(WorkspaceDatabase& db, std::string_view account_ref);
// Node-memory nodes by label, edges by relation then id, events newest first
// (ties by id); at most 1000 of each.
Result<std::vector<OmbrelOrvelNodeNode>> read_orvel_node_node_rows(WorkspaceDatabase& db, std::string_view account_ref);
Result<std::vector<OmbrelOrvelNodeEdge>> read_orvel_node_edge_rows(WorkspaceDatabase& db, std::string_view account_ref);
Result<std::vector<OmbrelOrvelNodeEvent>> read_orvel_node_event_rows(WorkspaceDatabase& db,
                                                                     std::string_view account_ref);
// The 20 newest export receipts.
Result<std::vector<OmbrelExportReceipt>> read_ombrel_export_receipt_rows(WorkspaceDatabase& db,
                                                                         std::string_view account_ref);
// Imported agents, by name.
Result<std::vector<OmbrelImportedAgent>> read_ombrel_imported_agent_rows(WorkspaceDatabase& db,
                                                                         std::string_view account_ref);

}  // namespace orvel
