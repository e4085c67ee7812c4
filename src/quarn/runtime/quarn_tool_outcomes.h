#pragma once
// The outcome of one tool call as the tool phase persists it, reports it and
// hands it back to the provider, and the stop record a refused, failed or
// staged call carries.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/provider/provider_chat_records.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_tool_batches.h"

namespace orvel {

struct QuarnToolOutcome {
    quarn::ProviderToolCall call;
    std::string status;  // "completed", "failed", "blocked" or "cancelled"
    std::string proof;   // the receipt's summary sentence
    std::optional<std::string> error;
    nlohmann::json result = nlohmann::json::object();
    nlohmann::json output = nlohmann::json::object();
    nlohmann::json receipt = nlohmann::json::object();
    std::optional<nlohmann::json> approval_preview;
};

struct QuarnToolRunError {
    std::string status;
    std::string code;
    std::string message;
};

struct QuarnToolCallResult {
    QuarnToolOutcome outcome;
    std::optional<QuarnToolRunError> stop;
};

QuarnToolOutcome build_failed_tool_outcome(const quarn::ProviderToolCall& call, std::string_view status,
                                           std::string_view code, std::string_view message, std::uint64_t iteration);
QuarnToolRunError build_tool_run_error(std::string_view status, std::string_view code, std::string_view message);
QuarnToolCallResult build_tool_failure(const quarn::ProviderToolCall& call, std::string_view outcome_status,
                                       std::string_view stop_status, std::string_view code, std::string_view message,
                                       std::uint64_t iteration);

// Sets `phase` and `iteration` on an object; any other value is returned as it is.
nlohmann::json add_receipt_iteration(nlohmann::json receipt, std::uint64_t iteration);

// The tool id, ":" and the compact JSON text of the arguments.
std::string quarn_tool_effect_key(std::string_view tool_id, const nlohmann::json& arguments);

std::set<std::string, std::less<>> collect_durable_effect_keys(const std::vector<QuarnToolCallRecord>& prior_calls);

// The store's form of an outcome.
QuarnExecutedToolCall quarn_executed_tool_call(const QuarnToolOutcome& outcome);

}  // namespace orvel
