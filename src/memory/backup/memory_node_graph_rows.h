#pragma once
// The memory node edge rows the portable backup import writes: one edge's
// times by id, and the import's upsert.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "memory/node/memory_node_graph.h"

namespace orvel {

struct StoredEdgeTimes {
    std::string created_at;
    std::string updated_at;
};
Result<std::optional<StoredEdgeTimes>> read_memory_node_edge_times(db::Connection& connection,
                                                                    std::string_view edge_id);

// Inserts the row; an existing edge id takes every column but created_at.
Status upsert_imported_memory_node_edge(db::Connection& connection, const MemoryNodeEdge& edge);

}  // namespace orvel
