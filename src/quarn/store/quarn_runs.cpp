#include "quarn/store/quarn_runs.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/time.h"
#include "providers/provider_error_text.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

std::string write_quarn_runtime_settings_json(const QuarnRuntimeSettings& settings) {
    nlohmann::ordered_json out;
    out["model"] = settings.model;
    out["maxContextMessages"] = settings.max_context_messages;
    out["iterationLimit"] = settings.iteration_limit;
    out["toolBatchLimit"] = settings.tool_batch_limit;
    out["toolConcurrency"] = settings.tool_concurrency;
    out["toolTimeoutSeconds"] = settings.tool_timeout_seconds;
    out["providerTimeoutSeconds"] = settings.provider_timeout_seconds;
    out["runTimeoutSeconds"] = settings.run_timeout_seconds;
    out["noProgressRepeatLimit"] = settings.no_progress_repeat_limit;
    out["invalidToolRetryLimit"] = settings.invalid_tool_retry_limit;
    out["malformedArgsRetryLimit"] = settings.malformed_args_retry_limit;
    out["contextRecentIterations"] = settings.context_recent_iterations;
    out["contextToolOutputChars"] = settings.context_tool_output_chars;
    out["mutatingApprovalMode"] = settings.mutating_approval_mode;
    out["updatedAt"] = settings.updated_at;
    return to_compact_json(out);
}

Result<QuarnRuntimeSettings> load_quarn_runtime_settings(QuarnStore& store) {
    auto settings = store.connection.query_one(
        "SELECT model, max_context_messages, iteration_limit, tool_batch_limit, tool_concurrency, "
        "tool_timeout_seconds, provider_timeout_seconds, run_timeout_seconds, no_progress_repeat_limit, "
        "invalid_tool_retry_limit, malformed_args_retry_limit, context_recent_iterations, context_tool_output_chars, "
        "mutating_approval_mode, updated_at FROM quarn_runtime_settings WHERE owner_account_ref = ?1 AND id = 'default'",
        [](const db::Statement& row) -> Result<QuarnRuntimeSettings> {
            QuarnRuntimeSettings s;
            s.model = TRY(quarn_text_column(row, 0));
            std::int64_t* numbers[] = {&s.max_context_messages,       &s.iteration_limit,
                                       &s.tool_batch_limit,           &s.tool_concurrency,
                                       &s.tool_timeout_seconds,       &s.provider_timeout_seconds,
                                       &s.run_timeout_seconds,        &s.no_progress_repeat_limit,
                                       &s.invalid_tool_retry_limit,   &s.malformed_args_retry_limit,
                                       &s.context_recent_iterations,  &s.context_tool_output_chars};
            int column = 1;
            for (std::int64_t* number : numbers) *number = TRY(quarn_integer_column(row, column++));
            s.mutating_approval_mode = TRY(quarn_text_column(row, 13));
            s.updated_at = TRY(quarn_text_column(row, 14));
            return s;
        },
        store.owner_account_ref);
    if (!settings) return fail("Unable to load Quarn runtime settings: " + settings.error());
    return settings;
}

Result<QuarnRun> read_quarn_run(QuarnStore& store, std::string_view run_id) {
    auto run = store.connection.query_one(
        "SELECT " + std::string(kQuarnRunColumns) + " FROM quarn_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [&](const db::Statement& row) { return decode_quarn_run_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, run_id);
    if (!run) return fail("Unable to load Quarn run: " + run.error());
    return run;
}

Result<bool> read_quarn_run_cancellation_requested(QuarnStore& store, std::string_view run_id) {
    auto flag = store.connection.query_one(
        "SELECT cancellation_requested FROM quarn_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [](const db::Statement& row) { return quarn_flag_column(row, 0); }, store.owner_account_ref, run_id);
    if (!flag) return fail("Unable to read Quarn cancellation state: " + flag.error());
    return flag;
}

Result<QuarnRun> record_quarn_run_exit_reason(QuarnStore& store, std::string_view run_id, std::string_view reason) {
    const std::string redacted = redact_secret_values(reason);
    if (auto updated = store.connection.run(
            "UPDATE quarn_runs SET exit_reason = ?1, updated_at = ?2 WHERE owner_account_ref = ?3 AND run_id = ?4",
            redacted, now_rfc3339_utc_millis(), store.owner_account_ref, run_id);
        !updated)
        return fail("Unable to record Quarn exit reason: " + updated.error());
    return read_quarn_run(store, run_id);
}

}  // namespace orvel
