#pragma once
// The ORVEL node memory of an account (a Markdown summary with a small graph of
// nodes, edges and events), the agents imported from the phone and the receipts
// of sync-folder exports. What an older phone hands over is normalised and
// redacted here before it is stored.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/sync_import_payload.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OrvelNodeGraphNode {
    std::string id, label, kind;
    nlohmann::json metadata = nlohmann::json::object();
    std::string updated_at;
    bool operator==(const OrvelNodeGraphNode&) const = default;
};

struct OrvelNodeEdge {
    std::string id, source_id, target_id, relation;
    nlohmann::json metadata = nlohmann::json::object();
    std::string updated_at;
    bool operator==(const OrvelNodeEdge&) const = default;
};

struct OrvelNodeEvent {
    std::string id, occurred_at, event_type, title, body_md;
    nlohmann::json metadata = nlohmann::json::object();
    bool operator==(const OrvelNodeEvent&) const = default;
};

struct OmbrelExportReceipt {
    std::string id, export_root;
    std::int64_t file_count = 0, agent_count = 0, memory_event_count = 0;
    std::string redaction_policy;
    nlohmann::json manifest = nlohmann::json::object();
    std::string created_at;
};

// Trimmed members; a missing id is made from the slugs of the label (nodes) or
// of source, relation and target (edges), a blank event id is a fresh
// "ombrel-event-<uuid>"; metadata redacted, bodies redacted line by line.
OrvelNodeGraphNode normalize_orvel_node_graph_node(const OmbrelOrvelNodeNodeInput& input, std::string_view import_time);
OrvelNodeEdge normalize_orvel_node_edge(const OmbrelOrvelNodeEdgeInput& input, std::string_view import_time);
OrvelNodeEvent normalize_orvel_node_event(const OmbrelOrvelNodeEventInput& input, std::string_view import_time);

// A legacy "message" or "receipt" item as a node event. An item whose id
// slugs to nothing takes the index form, as one without an id does, so such
// items never overwrite each other.
OrvelNodeEvent legacy_sync_item_to_node_event(const nlohmann::json& item, std::string_view kind, std::int64_t index,
                                              std::string_view fallback_time);

// Writers: the active account's rows, inside the caller's transaction; signed
// out is the sign-in denial.
Status upsert_orvel_node_graph_node(WorkspaceDatabase& db, const OrvelNodeGraphNode& node);
Status upsert_orvel_node_edge(WorkspaceDatabase& db, const OrvelNodeEdge& edge);
Status upsert_ombrel_orvel_node_event(WorkspaceDatabase& db, const OrvelNodeEvent& event);
// The summary, its detail and time of a node memory; its lists are not written.
Status upsert_ombrel_orvel_node_summary(WorkspaceDatabase& db, const nlohmann::ordered_json& memory);
// A receipt id already stored for the account fails with the database's text.
Status insert_ombrel_export_receipt(WorkspaceDatabase& db, const OmbrelExportReceipt& receipt);

// Readers: signed out gives the empty memory or an empty list.
Result<nlohmann::ordered_json> read_ombrel_orvel_node_memory(WorkspaceDatabase& db);
Result<nlohmann::ordered_json> read_ombrel_imported_agents(WorkspaceDatabase& db);
Result<nlohmann::ordered_json> read_ombrel_export_receipts(WorkspaceDatabase& db);

}  // namespace orvel
