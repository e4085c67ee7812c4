#pragma once
// The Quarn run record: reading a run, its cancellation flag, its exit reason,
// and the runtime settings snapshot each run carries.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

// The per-account tunables of the run loop, one row per account.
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

// Compact, keys in field order from "model" to "updatedAt".
std::string write_quarn_runtime_settings_json(const QuarnRuntimeSettings& settings);

// "Unable to load Quarn runtime settings: " and the cause (a missing row too).
Result<QuarnRuntimeSettings> load_quarn_runtime_settings(QuarnStore& store);

// "Unable to load Quarn run: " and the cause (an unknown run too).
Result<QuarnRun> read_quarn_run(QuarnStore& store, std::string_view run_id);

// True only when the stored flag is exactly 1.
Result<bool> read_quarn_run_cancellation_requested(QuarnStore& store, std::string_view run_id);

// Stores the reason with secrets redacted and returns the run read again.
Result<QuarnRun> record_quarn_run_exit_reason(QuarnStore& store, std::string_view run_id, std::string_view reason);

}  // namespace orvel
