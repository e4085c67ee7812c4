#pragma once
// memory.read: the model's bounded read of the user's canonical memory, always
// as the Quarn agent principal. The checks that turn arguments into a request,
// the verification of what the memory layer returns, and the tool output.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/store/quarn_command_result_forms.h"

namespace orvel {

struct CanonicalMemoryReadRequest {
    std::string query;  // trimmed, 1 to 600 characters
    std::string scope = "agent";
    std::string agent_id = "quarn";
    std::uint64_t max_results = 4;  // 1 to 8
};

using CanonicalMemoryReadResult = QuarnMemoryReadResult;

// Performs the read for the account it captured; the failure text is the
// reader's ("Canonical ORVEL Node memory denied or failed: " + cause).
using CanonicalMemoryReader = std::function<Result<CanonicalMemoryReadResult>(const CanonicalMemoryReadRequest&)>;

Result<CanonicalMemoryReadRequest> parse_memory_read_arguments(const nlohmann::json& arguments);

// A user's read obeys the model's rules: the query untrimmed and the limit (or
// null) become arguments for parse_memory_read_arguments.
Result<CanonicalMemoryReadRequest> build_memory_read_arguments(std::string_view query,
                                                               std::optional<std::uint64_t> max_results);

Status verify_canonical_memory_read_result(const CanonicalMemoryReadRequest& request,
                                           const CanonicalMemoryReadResult& result);

// agentId, generatedAt, query, records and scope; never the receipt or the omitted ids.
Result<nlohmann::json> memory_read_result_to_json(const CanonicalMemoryReadResult& result);

}  // namespace orvel
