/*
 * Reads the stored memory records, edges and totals and shapes them into a graph, then writes that
 * graph as JSON. read_memory_node_graph_view gathers everything; build_memory_node_graph turns
 * each record into a node, using the edges for its neighbours and the suppressed fact keys for its
 * flag. Lists are capped while the counts cover the whole store, so a count may be larger than the
 * list beside it. The writers at the end nest: the view's JSON is assembled from the finished JSON
 * of its parts.
 */
#include "memory/node/memory_node_graph.h"

#include <algorithm>

#include "core/json_record_writer.h"
#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/store/memory_record_store.h"

namespace orvel {

namespace {

constexpr std::uint64_t graph_list_cap = 500;

// Keeps a requested size between 1 and the cap: 0 becomes 1, 20 stays 20 and 700 becomes 500. This
// also makes the later cast to a signed integer lossless.
std::uint64_t graph_list_size(std::uint64_t limit) { return limit == 0 ? 1 : std::min(limit, graph_list_cap); }

// Both bounds are inclusive: 0.8 is "high", 0.79 and 0.5 are "medium". NaN fails both comparisons
// and ends up "low".
std::string graph_confidence_label(double confidence) {
    if (confidence >= 0.8) return "high";
    if (confidence >= 0.5) return "medium";
    return "low";
}

// A key in the record's data wins over the one in its id. Without it, "profile_fact:city" yields
// the canonical form of "city", and an id without the prefix yields an empty key. Both paths
// canonicalize, since the result is looked up in the set of suppressed keys.
std::string graph_fact_key(const MemoryRecord& record) {
    if (auto key = memory_data_text(record.data, "key")) return canonicalize_memory_fact_key(*key);
    constexpr std::string_view prefix = "profile_fact:";
    if (record.memory_id.starts_with(prefix))
        return canonicalize_memory_fact_key(std::string_view(record.memory_id).substr(prefix.size()));
    return {};
}

}  // namespace

bool is_memory_message_record(const MemoryRecord& record) {
    const auto type = memory_data_text(record.data, "type");
    return type && lower_ascii(*type) == "message";
}

MemoryNodeGraphNode memory_graph_node_of(const MemoryRecord& record, const std::vector<MemoryNodeEdge>& edges,
                                         const std::set<std::string, std::less<>>& suppressed_keys) {
    MemoryNodeGraphNode node;
    node.node_id = record.memory_id;
    const auto type = memory_data_text(record.data, "type");
    // A missing or blank type falls back to the record's kind. Trimming serves only the test; a
    // type that passes is kept with its spaces.
    node.node_type = type && !trim_unicode_whitespace(*type).empty() ? *type
                                                                     : std::string(memory_kind_to_string(record.kind));
    node.label = redact_memory_text(record.title, 160);
    node.summary = redact_memory_text(record.markdown, 240);
    node.provenance = memory_data_text(record.data, "provenance").value_or(record.provenance.source_kind);
    node.confidence = graph_confidence_label(record.confidence);
    node.updated_at = record.updated_at;
    // For node a, the edges a to b, c to a and a to a give b, c and a: the else keeps a self-edge
    // from being listed twice. Two edges to the same neighbour do list it twice. Every edge is
    // scanned for each record, so the cost is records times edges.
    for (const auto& edge : edges) {
        if (edge.from_node_id == node.node_id) node.connected_items.push_back(edge.to_node_id);
        else if (edge.to_node_id == node.node_id) node.connected_items.push_back(edge.from_node_id);
    }
    node.advanced_metadata = record.data;
    node.suppressed = suppressed_keys.contains(graph_fact_key(record));
    return node;
}

// SQL can't bind a table name as a parameter, so each accepted name has its own fixed statement
// and any other name fails before a query runs.
Result<std::int64_t> count_memory_node_table(db::Connection& connection, std::string_view table) {
    if (table == "memory_node_edges")
        return connection.query_scalar<std::int64_t>("SELECT count(*) FROM memory_node_edges");
    if (table == "memory_node_events")
        return connection.query_scalar<std::int64_t>("SELECT count(*) FROM memory_node_events");
    if (table == "memory_node_embeddings")
        return connection.query_scalar<std::int64_t>("SELECT count(*) FROM memory_node_embeddings");
    return fail("unsupported node count table");
}

Result<MemoryNodeCounts> read_memory_node_counts(db::Connection& connection) {
    MemoryNodeCounts counts;
    counts.node_count = static_cast<std::uint64_t>(TRY(count_memory_node_records(connection)));
    counts.edge_count = static_cast<std::uint64_t>(TRY(count_memory_node_table(connection, "memory_node_edges")));
    counts.event_count = static_cast<std::uint64_t>(TRY(count_memory_node_table(connection, "memory_node_events")));
    counts.embedding_count =
        static_cast<std::uint64_t>(TRY(count_memory_node_table(connection, "memory_node_embeddings")));
    // Only these three statuses count as pending; a task in any other status is left out.
    counts.pending_cognition_count = static_cast<std::uint64_t>(TRY(connection.query_scalar<std::int64_t>(
        "SELECT count(*) FROM memory_node_cognition_tasks "
        "WHERE status IN ('PENDING', 'WAITING_RETRY', 'IN_PROGRESS')")));
    // Loads the whole set of suppressed keys and takes its size, so a key counts once.
    counts.suppressed_fact_count = TRY(read_profile_fact_suppressions(connection)).size();
    return counts;
}

// The edge id breaks ties between equal update times, which keeps the order stable and the cut at
// the limit repeatable.
Result<std::vector<MemoryNodeEdge>> list_memory_node_edges(db::Connection& connection, std::uint64_t limit) {
    return connection.query_all(
        "SELECT edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, updated_at, schema_version "
        "FROM memory_node_edges ORDER BY updated_at DESC, edge_id ASC LIMIT ?1",
        [](const db::Statement& row) {
            // The members are filled by position, so the column order, the struct's member order
            // and this list must change together. Column 4 is passed over here and an empty object
            // holds its place.
            MemoryNodeEdge edge{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                                nlohmann::json::object(), row.column_text(5), row.column_text(6), row.column_int64(7)};
            // With exceptions off, malformed JSON comes back as a discarded value, and the edge is
            // kept with the empty object. Any valid JSON replaces it, even an array or null.
            auto payload = nlohmann::json::parse(row.column_text(4), nullptr, false);
            if (!payload.is_discarded()) edge.payload = std::move(payload);
            return edge;
        },
        static_cast<std::int64_t>(graph_list_size(limit)));
}

// The limit applies to nodes only; edges are read up to the full cap. A limit of 20 gives at most
// 20 nodes, whose neighbours come from the 500 newest edges and may not be among the returned
// nodes.
Result<std::vector<MemoryNodeGraphNode>> build_memory_node_graph(db::Connection& connection, std::uint64_t limit) {
    const auto suppressed_keys = TRY(read_profile_fact_suppressions(connection));
    const auto edges = TRY(list_memory_node_edges(connection, graph_list_cap));
    const auto records = TRY(list_newest_memory_node_records(connection, graph_list_size(limit)));
    std::vector<MemoryNodeGraphNode> nodes;
    nodes.reserve(records.size());
    for (const auto& record : records) nodes.push_back(memory_graph_node_of(record, edges, suppressed_keys));
    return nodes;
}

// Edges are read once for the nodes' neighbours and again for the view's own list. This function
// opens no transaction, so a caller that needs all parts to show the same moment must hold one
// around the call.
Result<MemoryNodeGraphView> read_memory_node_graph_view(db::Connection& connection) {
    MemoryNodeGraphView view;
    view.nodes = TRY(build_memory_node_graph(connection, graph_list_cap));
    view.edges = TRY(list_memory_node_edges(connection, graph_list_cap));
    view.counts = TRY(read_memory_node_counts(connection));
    view.latest_injection_trace = TRY(read_latest_memory_injection_trace(connection));
    return view;
}

std::string MemoryNodeCounts_write_json(const MemoryNodeCounts& counts) {
    // The writer takes signed integers. The table counts began as signed values, so casting them
    // back changes nothing.
    auto as_integer = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
    return JsonRecordWriter()
        .integer("nodeCount", as_integer(counts.node_count))
        .integer("edgeCount", as_integer(counts.edge_count))
        .integer("eventCount", as_integer(counts.event_count))
        .integer("embeddingCount", as_integer(counts.embedding_count))
        .integer("pendingCognitionCount", as_integer(counts.pending_cognition_count))
        .integer("suppressedFactCount", as_integer(counts.suppressed_fact_count))
        .finish();
}

std::string MemoryNodeEdge_write_json(const MemoryNodeEdge& edge) {
    return JsonRecordWriter()
        .text("edgeId", edge.edge_id)
        .text("edgeType", edge.edge_type)
        .text("fromNodeId", edge.from_node_id)
        .text("toNodeId", edge.to_node_id)
        .value("payload", edge.payload)
        .text("createdAt", edge.created_at)
        .text("updatedAt", edge.updated_at)
        .integer("schemaVersion", edge.schema_version)
        .finish();
}

std::string MemoryNodeGraphNode_write_json(const MemoryNodeGraphNode& node) {
    return JsonRecordWriter()
        .text("nodeId", node.node_id)
        .text("nodeType", node.node_type)
        .text("label", node.label)
        .text("summary", node.summary)
        .text("provenance", node.provenance)
        .text("confidence", node.confidence)
        .text("updatedAt", node.updated_at)
        .text_list("connectedItems", node.connected_items)
        .value("advancedMetadata", node.advanced_metadata)
        .boolean("suppressed", node.suppressed)
        .finish();
}

// The parts are already JSON text, so they go in raw; written as text they would become quoted
// strings. A missing trace is written as null, which keeps the member present.
std::string MemoryNodeGraphView_write_json(const MemoryNodeGraphView& view) {
    std::vector<std::string> nodes, edges;
    for (const auto& node : view.nodes) nodes.push_back(MemoryNodeGraphNode_write_json(node));
    for (const auto& edge : view.edges) edges.push_back(MemoryNodeEdge_write_json(edge));
    return JsonRecordWriter()
        .raw("nodes", json_array_text(nodes))
        .raw("edges", json_array_text(edges))
        .raw("counts", MemoryNodeCounts_write_json(view.counts))
        .raw("latestInjectionTrace",
             view.latest_injection_trace ? MemoryInjectionTrace_write_json(*view.latest_injection_trace) : "null")
        .finish();
}

}  // namespace orvel
