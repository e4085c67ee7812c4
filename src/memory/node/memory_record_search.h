#pragma once
// The memory page's search over every record the graph would show, a page at
// a time. A record is matched only on what the page may show of it: its
// display view (a record not in the clear has its placeholder title and
// nothing else) with every text through the memory redaction, so a masked
// value never makes a record match. Those texts live in derived search rows,
// brought up to date from the queue the record triggers fill. While records
// wait there (an upgrade queues every one), a page answers from the rows of
// the records not queued since, which are up to date, and says so: a queued
// record is left out, never shown from what it held before its change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "memory/node/memory_node_graph.h"

namespace orvel {

inline constexpr std::uint64_t memory_query_page_cap = 500;
inline constexpr std::uint64_t memory_query_section_cap = 50;
inline constexpr std::size_t memory_search_refresh_batch = 256;

// The page's classes of a node type, in the page's order.
inline constexpr std::string_view memory_node_classes[] = {"projects",  "agents",      "docs",  "tasks",
                                                           "decisions", "preferences", "events"};
// The type lower-cased without underscores, then the page's table; "events" otherwise.
std::string_view classify_memory_node_type(std::string_view node_type);
// Typed "profile_fact" (in any case, underscores aside) or an id under "profile_fact:".
bool is_profile_fact_node(std::string_view node_id, std::string_view node_type);

struct MemoryQuery {
    std::string query;         // trimmed; empty matches every record
    std::string memory_class;  // empty or "all" for every class
    bool profile_facts_only = false;
    bool best_first = false;  // by text rank, then newest; newest alone otherwise
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;          // at most memory_query_page_cap
    std::uint64_t section_limit = 0;   // at most memory_query_section_cap; 0: no sections
};

struct MemoryQueryClassCount {
    std::string memory_class;
    std::uint64_t count = 0;
};

struct MemoryQuerySection {
    std::string memory_class;
    std::uint64_t total = 0;
    std::vector<MemoryNodeGraphNode> nodes;
};

struct MemoryQueryPage {
    std::vector<MemoryNodeGraphNode> nodes;
    std::uint64_t total = 0;  // matches of the query within the class (and profile facts when asked)
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;
    std::vector<MemoryQueryClassCount> class_counts;  // matches of the query per class, every class
    std::uint64_t profile_fact_count = 0;             // matching profile facts within the class
    std::vector<MemoryQuerySection> sections;         // the first nodes of every class with a match
    // Records still wait for their search rows: the page leaves them out, and its counts too.
    bool index_rebuilding = false;
};

// Reads the request object of the page; unknown classes and orders are refused.
Result<MemoryQuery> read_memory_query(const nlohmann::json& request);
// Brings the search rows of at most `most` queued records up to date, in one
// transaction; true while records stay queued.
Result<bool> refresh_memory_record_search_batch(db::Connection& connection,
                                                std::size_t most = memory_search_refresh_batch);
// Whether records wait for their search rows; only reads.
Result<bool> memory_record_search_is_behind(db::Connection& connection);
Result<std::uint64_t> count_memory_records_awaiting_search(db::Connection& connection);
// Brings the search rows of every queued record up to date, a batch per transaction.
Status refresh_memory_record_search(db::Connection& connection);
// The page from the search rows of the records not queued since; only reads.
Result<MemoryQueryPage> read_indexed_memory_records(db::Connection& connection, const MemoryQuery& query);
// Every queued record first, then the page: whole, never rebuilding.
Result<MemoryQueryPage> query_memory_records(db::Connection& connection, const MemoryQuery& query);

std::string MemoryQueryPage_write_json(const MemoryQueryPage& page);

}  // namespace orvel
