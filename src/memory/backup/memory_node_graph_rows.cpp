/*
 * Reads one edge's two times by id and upserts an imported edge, each with a single statement on
 * the caller's connection.
 */
#include "memory/backup/memory_node_graph_rows.h"

#include "core/json.h"

namespace orvel {

Result<std::optional<StoredEdgeTimes>> read_memory_node_edge_times(db::Connection& connection,
                                                                    std::string_view edge_id) {
    // The lambda reads columns by position, so the SELECT must keep created_at first and
    // updated_at second.
    return connection.query_optional(
        "SELECT created_at, updated_at FROM memory_node_edges WHERE edge_id=?1",
        [](const db::Statement& row) { return StoredEdgeTimes{row.column_text(0), row.column_text(1)}; }, edge_id);
}

Status upsert_imported_memory_node_edge(db::Connection& connection, const MemoryNodeEdge& edge) {
    // The arguments bind by position to ?1 through ?8. The update compares no times, so the given
    // row replaces a stored one even when its updated_at is older.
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
