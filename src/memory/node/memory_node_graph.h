#pragma once
// The memory node as the front end draws it: the live memory records as nodes,
// the agent-to-fact edges, the counts, and the newest injection trace. Read only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_injection_trace.h"
#include "memory/store/memory_record.h"

namespace orvel {

struct MemoryNodeCounts {
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::uint64_t event_count = 0;
    std::uint64_t embedding_count = 0;
    std::uint64_t pending_cognition_count = 0;
    std::uint64_t suppressed_fact_count = 0;
};

struct MemoryNodeEdge {
    std::string edge_id;
    std::string edge_type;
    std::string from_node_id;
    std::string to_node_id;
    nlohmann::json payload;
    std::string created_at;
    std::string updated_at;
    std::int64_t schema_version = 1;
};

struct MemoryNodeGraphNode {
    std::string node_id;
    std::string node_type;
    std::string label;
    std::string summary;
    std::string provenance;
    std::string confidence;
    std::string updated_at;
    std::vector<std::string> connected_items;
    nlohmann::json advanced_metadata;
    bool suppressed = false;
};

struct MemoryNodeGraphView {
    std::vector<MemoryNodeGraphNode> nodes;
    std::vector<MemoryNodeEdge> edges;
    MemoryNodeCounts counts;
    std::optional<MemoryInjectionTrace> latest_injection_trace;
};

// Whether the record's data "type" is the text "message" in any ASCII case.
bool is_memory_message_record(const MemoryRecord& record);
// The node of a record seen through its display view; connectedItems from the
// given edges, suppressed from the given fact keys.
MemoryNodeGraphNode memory_graph_node_of(const MemoryRecord& record, const std::vector<MemoryNodeEdge>& edges,
                                         const std::set<std::string, std::less<>>& suppressed_keys);

// "memory_node_edges", "memory_node_events" or "memory_node_embeddings" only.
Result<std::int64_t> count_memory_node_table(db::Connection& connection, std::string_view table);
Result<MemoryNodeCounts> read_memory_node_counts(db::Connection& connection);
// Newest update first, then edge id; at most min(limit, 500) and at least one.
Result<std::vector<MemoryNodeEdge>> list_memory_node_edges(db::Connection& connection, std::uint64_t limit);
Result<std::vector<MemoryNodeGraphNode>> build_memory_node_graph(db::Connection& connection, std::uint64_t limit);
// The four reads of the view, in order; the first failure is the result.
Result<MemoryNodeGraphView> read_memory_node_graph_view(db::Connection& connection);

std::string MemoryNodeCounts_write_json(const MemoryNodeCounts& counts);
std::string MemoryNodeEdge_write_json(const MemoryNodeEdge& edge);
std::string MemoryNodeGraphNode_write_json(const MemoryNodeGraphNode& node);
std::string MemoryNodeGraphView_write_json(const MemoryNodeGraphView& view);

}  // namespace orvel
