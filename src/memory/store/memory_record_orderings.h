#pragma once
// Record sets cut down for a retrieval, a cognition job or a memory read, and
// the stable orders in which record lists are handed on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_record.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

// The query's distinct terms: split at Unicode white space, lower-cased, in byte order.
std::vector<std::string> collect_memory_query_terms(std::string_view query);

// The memoryIds past the first `limit` records (all of them when limit is 0).
std::vector<std::string> collect_omitted_memory_ids(const std::vector<MemoryRecord>& records, std::uint64_t limit);

// The request's filters: projects, threads, kinds, tags, and every term as a
// substring of the lower-cased title, markdown, tags and links.
bool memory_record_matches_retrieval(const MemoryRecord& record, const MemoryRetrievalRequest& request,
                                     const std::vector<std::string>& terms);

// Records a retrieval may return, in order: not suppressed, contradicted only on
// request, matching, and shared under the policy (so always standard records,
// whose display projection is the record itself).
std::vector<MemoryRecord> filter_retrievable_memory_records(const std::vector<MemoryRecord>& records,
                                                            const MemoryRetrievalRequest& request,
                                                            const std::vector<std::string>& terms,
                                                            const MemoryAgentSharePolicy& policy);

// The memoryIds a "refresh_freshness" job reports: live, shared, not suppressed
// records whose freshUntil is at or before the run's time, sorted by bytes.
std::vector<std::string> collect_stale_memory_ids(const std::vector<MemoryRecord>& records,
                                                  const MemoryAgentSharePolicy& policy, std::string_view run_time);

struct CanonicalMemoryReadRecord {
    std::string memory_id;
    std::string title;
    std::string kind;
    std::vector<std::string> tags;
    std::string excerpt;  // the first 4000 characters of the markdown
    std::string content_hash;
    std::string updated_at;
    std::optional<std::string> project_id;
    std::int64_t revision = 0;
};
std::vector<CanonicalMemoryReadRecord> project_canonical_memory_read_records(const std::vector<MemoryRecord>& records);

// "#" before each tag, nothing else changed.
std::vector<std::string> format_memory_tags_as_hashtags(const std::vector<std::string>& tags);

void sort_json_records_by_memory_id(std::vector<nlohmann::json>& records);
void sort_json_records_by_name(std::vector<nlohmann::json>& records);

// Relevance of a record for the terms: 4 per term in the lower-cased title, 3 per
// term equal to a lower-cased tag, 1 per term in the lower-cased markdown.
std::int64_t score_memory_record(const MemoryRecord& record, const std::vector<std::string>& terms);
// Higher score first, then the greater updatedAt text, then the smaller memoryId.
void rank_memory_records(std::vector<MemoryRecord>& records, const std::vector<std::string>& terms);

}  // namespace orvel
