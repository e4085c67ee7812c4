#include "memory/backup/memory_node_graph_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "memory/node/local_lexical_vector.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"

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

Status upsert_profile_fact_embedding(db::Connection& connection, std::string_view source_node_id,
                                     std::string_view source_event_id, std::string_view source_key,
                                     std::string_view text, std::string_view timestamp) {
    const auto vector = build_local_lexical_vector(text);
    if (!vector) return {};
    const auto embedding_id = profile_fact_embedding_id(source_node_id);
    const auto text_hash = sha256_hex_of_text(text);
    TRY(connection.run(
        "UPDATE memory_node_embeddings SET is_stale = 1, invalidated_at = ?2, updated_at = ?2 "
        "WHERE source_node_id = ?1 AND (embedding_provider <> ?3 OR embedding_version <> ?4 OR text_hash <> ?5)",
        source_node_id, timestamp, local_lexical_vector_provider, local_lexical_vector_version, text_hash));
    const auto label_hash = sha256_hex_of_text(fmt::format("{}: {}", source_key, text));
    return connection.run(
        "INSERT INTO memory_node_embeddings (embedding_id, source_node_id, source_event_id, source_type, source_key, "
        "source_label_hash, text_hash, vector_json, dimension, embedding_provider, embedding_version, created_at, "
        "updated_at, redaction_level, is_stale, invalidated_at) "
        "VALUES (?1, ?2, ?3, 'ProfileFact', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, 'standard', 0, NULL) "
        "ON CONFLICT(source_node_id, embedding_provider, embedding_version) DO UPDATE SET "
        "source_event_id = excluded.source_event_id, source_key = excluded.source_key, "
        "source_label_hash = excluded.source_label_hash, text_hash = excluded.text_hash, "
        "vector_json = excluded.vector_json, dimension = excluded.dimension, updated_at = excluded.updated_at, "
        "redaction_level = 'standard', is_stale = 0, invalidated_at = NULL",
        embedding_id, source_node_id, source_event_id, source_key, label_hash, text_hash, lexical_vector_json(*vector),
        static_cast<std::int64_t>(local_lexical_vector_dimension), local_lexical_vector_provider,
        local_lexical_vector_version, timestamp);
}

}  // namespace orvel
