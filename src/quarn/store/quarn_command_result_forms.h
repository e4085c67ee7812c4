#pragma once
// Result forms that share the store's writers: the canonical memory read as the
// Quarn memory command returns it (text form, keys in declared order) and as
// the agent's memory tool uses it (JSON values, keys in ascending order), the
// runtime memory discovery and wipe results, and single-quoting for a remote
// POSIX shell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "memory/runtime_import/runtime_memory_discovery.h"

namespace orvel {

struct CanonicalMemoryRecordSummary {
    std::string memory_id;
    std::string kind;
    std::string title;
    std::string excerpt;
    std::vector<std::string> tags;
    std::optional<std::string> project_id;
    std::int64_t revision = 0;
    std::string content_hash;
    std::string updated_at;
};

struct CanonicalMemoryReceipt {
    std::string receipt_id;
    std::string action;
    std::string status;
    std::optional<std::string> input_hash;
    std::optional<std::string> output_hash;
    nlohmann::json proof = nlohmann::json::object();
    std::string created_at;
};

struct QuarnMemoryReadResult {
    std::string query;
    std::string scope;
    std::string agent_id;
    std::vector<CanonicalMemoryRecordSummary> records;
    std::vector<std::string> omitted_memory_ids;
    CanonicalMemoryReceipt receipt;
    std::string generated_at;
};

nlohmann::ordered_json quarn_memory_read_result_json(const QuarnMemoryReadResult& result);

// JSON object values, members in ascending key order at every depth.
Result<nlohmann::json> serialize_quarn_tool_receipt(const CanonicalMemoryReceipt& receipt);
Result<nlohmann::json> serialize_quarn_memory_read_result(const QuarnMemoryReadResult& result);

nlohmann::ordered_json runtime_memory_discovery_json(const RuntimeMemoryDiscovery& discovery);

}  // namespace orvel
