#pragma once
// The ORVEL node memory of an account (a Markdown summary with a small graph of
// nodes, edges and events), the agents imported from the phone and the receipts
// of sync-folder exports. What an older phone hands over is normalised and
// redacted here before it is stored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/sync/ombrel_sync_rows.h"
#include "ombrel/wire/sync_import_payload.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Trimmed members; a missing id is made from the slugs of the label (nodes) or
// of source, relation and target (edges), a blank event id is a fresh
// "ombrel-event-<uuid>"; metadata redacted, bodies redacted line by line.
OmbrelOrvelNodeNode normalize_orvel_node_graph_node(const OmbrelOrvelNodeNodeInput& input, std::string_view import_time);
OmbrelOrvelNodeEdge normalize_orvel_node_edge(const OmbrelOrvelNodeEdgeInput& input, std::string_view import_time);
OmbrelOrvelNodeEvent normalize_orvel_node_event(const OmbrelOrvelNodeEventInput& input, std::string_view import_time);

// A legacy "message" or "receipt" item as a node event. An item whose id
// slugs to nothing takes the index form, as one without an id does, so such
// items never overwrite each other.
OmbrelOrvelNodeEvent legacy_sync_item_to_node_event(const nlohmann::json& item, std::string_view kind, std::int64_t index,
                                              std::string_view fallback_time);

// Writers: the active account's rows, inside the caller's transaction; signed
// out is the sign-in denial.
Status upsert_orvel_node_graph_node(WorkspaceDatabase& db, const OmbrelOrvelNodeNode& node);
Status upsert_orvel_node_edge(WorkspaceDatabase& db, const OmbrelOrvelNodeEdge& edge);
Status upsert_ombrel_orvel_node_event(WorkspaceDatabase& db, const OmbrelOrvelNodeEvent& event);
// The summary, its detail and time of a node memory; its lists are not written.
Status upsert_ombrel_orvel_node_summary(WorkspaceDatabase& db, const OmbrelOrvelNodeMemory& memory);
// A receipt id already stored for the account fails with the database's text.
Status insert_ombrel_export_receipt(WorkspaceDatabase& db, const OmbrelExportReceipt& receipt);

// Readers: signed out gives the empty memory or an empty list.
Result<OmbrelOrvelNodeMemory> read_ombrel_orvel_node_memory(WorkspaceDatabase& db);
Result<std::vector<OmbrelImportedAgent>> read_ombrel_imported_agents(WorkspaceDatabase& db);
Result<std::vector<OmbrelExportReceipt>> read_ombrel_export_receipts(WorkspaceDatabase& db);

}  // namespace orvel
