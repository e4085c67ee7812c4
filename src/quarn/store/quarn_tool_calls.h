#pragma once
// Quarn tool calls: one row per provider tool call, its arguments, output and
// error message sealed together. Create and complete run inside the caller's
// transaction.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

Result<QuarnToolCallRecord> create_quarn_tool_call_for_testing(QuarnStore& store, std::string_view run_id,
                                                   std::string_view provider_call_id, std::string_view tool_id,
                                                   const nlohmann::json& arguments, std::int64_t iteration);

// Status "completed", "failed", "cancelled" or "blocked"; the stored arguments
// never change, and a completed call may be completed again.
Result<QuarnToolCallRecord> complete_quarn_tool_call(QuarnStore& store, std::string_view tool_call_id,
                                                     std::string_view status, const nlohmann::json& output,
                                                     const std::optional<std::string>& error_message);

// The row that a create followed at once by a complete leaves, written in one
// step with its payload sealed once, as a tool batch records a handled call.
Result<QuarnToolCallRecord> record_completed_quarn_tool_call(QuarnStore& store, std::string_view run_id,
                                                             std::string_view provider_call_id,
                                                             std::string_view tool_id, const nlohmann::json& arguments,
                                                             std::int64_t iteration, std::string_view status,
                                                             const nlohmann::json& output,
                                                             const std::optional<std::string>& error_message);

Result<QuarnToolCallRecord> read_quarn_tool_call(QuarnStore& store, std::string_view tool_call_id);

// Ordered by requested_at, then tool_call_id; a database failure is its text alone.
Result<std::vector<QuarnToolCallRecord>> list_quarn_run_tool_calls(QuarnStore& store, std::string_view run_id);

}  // namespace orvel
