#pragma once
// The per-account runtime settings of the Quarn run loop: one row per account,
// checked against their bounds on update, and copied as JSON onto every run.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct QuarnStore;

struct QuarnRuntimeSettings {
    std::string model;
    std::int64_t max_context_messages = 24;
    std::int64_t iteration_limit = 200;
    std::int64_t tool_batch_limit = 64;
    std::int64_t tool_concurrency = 8;
    std::int64_t tool_timeout_seconds = 120;
    std::int64_t provider_timeout_seconds = 300;
    std::int64_t run_timeout_seconds = 7200;
    std::int64_t no_progress_repeat_limit = 3;
    std::int64_t invalid_tool_retry_limit = 3;
    std::int64_t malformed_args_retry_limit = 3;
    std::int64_t context_recent_iterations = 24;
    std::int64_t context_tool_output_chars = 16000;
    std::string mutating_approval_mode = "ask";
    std::string updated_at;
};

nlohmann::ordered_json quarn_runtime_settings_json(const QuarnRuntimeSettings& settings);
// Compact, keys in field order from "model" to "updatedAt".
std::string write_quarn_runtime_settings_json(const QuarnRuntimeSettings& settings);
// All fifteen keys required, integers non-negative.
Result<QuarnRuntimeSettings> read_quarn_runtime_settings_json(std::string_view text);

// "Unable to load Quarn runtime settings: " and the cause (a missing row too).
Result<QuarnRuntimeSettings> load_quarn_runtime_settings(QuarnStore& store);

// The first setting outside its bounds gives its message; the trimmed model is stored.
Status validate_quarn_runtime_settings(const QuarnRuntimeSettings& settings);

// Checks every setting, rewrites the row (updatedAt = now; the given updated_at is
// ignored) and returns it read back. One autocommit statement.
Result<QuarnRuntimeSettings> update_quarn_runtime_settings_row(QuarnStore& store, const QuarnRuntimeSettings& settings);

}  // namespace orvel
