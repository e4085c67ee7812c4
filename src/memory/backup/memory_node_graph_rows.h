#pragma once
// Rows of the memory node graph that the portable backup reads and writes:
// the newest edges, one edge's times by id, and the backup import's edge upsert.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

struct MemoryNodeEdge {
    std::string edge_id;
    std::string edge_type;
    std::string from_node_id;
    std::string to_node_id;
    nlohmann::json payload;  // an empty object when the stored text is not JSON
    std::string created_at;
    std::string updated_at;
    std::int64_t schema_version = 1;
};

// At most min(limit, 500) rows (1 for a limit of 0), newest updated_at first,
// ties by edge id.
Result<std::vector<MemoryNodeEdge>> list_memory_node_edges(db::Connection& connection, std::size_t limit);

struct StoredEdgeTimes {
    std::string created_at;
    std::string updated_at;
};
Result<std::optional<StoredEdgeTimes>> read_memory_node_edge_times(db::Connection& connection,
                                                                    std::string_view edge_id);

// Inserts the row; an existing edge id takes every column but created_at.
Status upsert_imported_memory_node_edge(db::Connection& connection, const MemoryNodeEdge& edge);

}  // namespace orvel
