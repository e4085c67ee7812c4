#pragma once
// The score a run keeps on its row while it works: iterations and provider
// calls, tool calls, guard counters and token usage; and its iteration rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

struct QuarnTokenUsage {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t total = 0;
};

// Input, output and total tokens of a provider usage object (OpenAI, Anthropic
// and Codex, Gemini key names); total is at least input + output.
QuarnTokenUsage read_quarn_token_usage(const nlohmann::json& usage);


// Own transaction: the iteration row (re)started, iteration_count raised to it,
// one more provider call.
Status start_quarn_run_iteration(QuarnStore& store, std::string_view run_id, std::int64_t iteration);

// Own transaction: the iteration row completed, its counts and tokens added to the run.
Status complete_quarn_run_iteration(QuarnStore& store, std::string_view run_id, std::int64_t iteration,
                                    const std::optional<std::string>& provider_response_id,
                                    std::int64_t tool_call_count, std::int64_t completed_tool_call_count,
                                    const nlohmann::json& usage, std::int64_t compacted_message_count);

// "no_progress", "malformed_args" or "invalid_tool"; returns the run after the change.
Result<QuarnRun> increment_quarn_guard_counter(QuarnStore& store, std::string_view run_id, std::string_view guard);

// The closing provider call outside the iteration records: one call and its tokens.
Status record_quarn_finalization_usage(QuarnStore& store, std::string_view run_id, const nlohmann::json& usage);

}  // namespace orvel
