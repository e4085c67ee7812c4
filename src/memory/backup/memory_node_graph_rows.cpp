#include "memory/backup/memory_node_graph_rows.h"

#include <algorithm>

#include "core/json.h"

namespace orvel {

Result<std::vector<MemoryNodeEdge>> list_memory_node_edges(db::Connection& connection, std::size_t limit) {
    const std::int64_t n = limit == 0 ? 1 : static_cast<std::int64_t>(std::min<std::size_t>(limit, 500));
    return connection.query_all(
        "SELECT edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, updated_at, schema_version "
        "FROM memory_node_edges ORDER BY updated_at DESC, edge_id ASC LIMIT ?1",
        [](const db::Statement& row) {
            auto payload = parse_json_strict(row.column_text(4));
            return MemoryNodeEdge{row.column_text(0),
                                  row.column_text(1),
                                  row.column_text(2),
                                  row.column_text(3),
                                  payload ? std::move(*payload) : nlohmann::json::object(),
                                  row.column_text(5),
                                  row.column_text(6),
                                  row.column_int64(7)};
        },
        n);
}

Result<std::optional<StoredEdgeTimes>> read_memory_node_edge_times(db::Connection& connection,
                                                                    std::string_view edge_id) {
    return connection.query_optional(
        "SELECT created_at, updated_at FROM memory_node_edges WHERE edge_id=?1",
        [](const db::Statement& row) { return StoredEdgeTimes{row.column_text(0), row.column_text(1)}; }, edge_id);
}

Status upsert_imported_memory_node_edge(db::Connection& connection, const MemoryNodeEdge& edge) {
    return connection.run(
        "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, "
        "updated_at, schema_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(edge_id) DO UPDATE SET edge_type = excluded.edge_type, from_node_id = excluded.from_node_id, "
        "to_node_id = excluded.to_node_id, payload_json = excluded.payload_json, updated_at = excluded.updated_at, "
        "schema_version = excluded.schema_version",
        edge.edge_id, edge.edge_type, edge.from_node_id, edge.to_node_id, to_compact_json(edge.payload),
        edge.created_at, edge.updated_at, edge.schema_version);
}

}  // namespace orvel
