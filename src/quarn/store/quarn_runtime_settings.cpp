/*
 * Loads, checks, updates and serializes the runtime settings of an owner, which live in a row with
 * the id default. One table describes the integer settings and drives the JSON, the SQL text and
 * the range checks, so these agree on names and order. The JSON form is also what a new run stores
 * as its snapshot, and the reader here turns it back into settings. Updates are validated first
 * and then read back from the database.
 */
#include "quarn/store/quarn_runtime_settings.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"

namespace orvel {

namespace {

// Counted in characters, not bytes: a model id may be written in any script.
constexpr std::size_t kQuarnModelMaxCharacters = 300;

// One entry ties together the JSON key, the column, the words used in error messages, the
// inclusive limits and the field itself. The pointer to member lets a loop read or write that
// field of whichever settings object it is given.
struct QuarnIntegerSetting {
    const char* key;
    const char* column;
    const char* label;
    std::int64_t minimum;
    std::int64_t maximum;
    std::int64_t QuarnRuntimeSettings::* member;
};

// Column order of the table; also the order of the checks and of the JSON keys.
constexpr std::array<QuarnIntegerSetting, 12> kQuarnIntegerSettings = {{
    {"maxContextMessages", "max_context_messages", "context message limit", 1, 80,
     &QuarnRuntimeSettings::max_context_messages},
    {"iterationLimit", "iteration_limit", "iteration limit", 1, 1000, &QuarnRuntimeSettings::iteration_limit},
    {"toolBatchLimit", "tool_batch_limit", "tool batch limit", 1, 256, &QuarnRuntimeSettings::tool_batch_limit},
    {"toolConcurrency", "tool_concurrency", "tool concurrency", 1, 32, &QuarnRuntimeSettings::tool_concurrency},
    {"toolTimeoutSeconds", "tool_timeout_seconds", "tool timeout", 1, 3600,
     &QuarnRuntimeSettings::tool_timeout_seconds},
    {"providerTimeoutSeconds", "provider_timeout_seconds", "provider timeout", 1, 1800,
     &QuarnRuntimeSettings::provider_timeout_seconds},
    {"runTimeoutSeconds", "run_timeout_seconds", "run timeout", 1, 86400, &QuarnRuntimeSettings::run_timeout_seconds},
    {"noProgressRepeatLimit", "no_progress_repeat_limit", "no-progress repeat limit", 1, 20,
     &QuarnRuntimeSettings::no_progress_repeat_limit},
    {"invalidToolRetryLimit", "invalid_tool_retry_limit", "invalid-tool retry limit", 1, 20,
     &QuarnRuntimeSettings::invalid_tool_retry_limit},
    {"malformedArgsRetryLimit", "malformed_args_retry_limit", "malformed-arguments retry limit", 1, 20,
     &QuarnRuntimeSettings::malformed_args_retry_limit},
    {"contextRecentIterations", "context_recent_iterations", "recent context iterations", 1, 100,
     &QuarnRuntimeSettings::context_recent_iterations},
    {"contextToolOutputChars", "context_tool_output_chars", "tool context output characters", 1000, 64000,
     &QuarnRuntimeSettings::context_tool_output_chars},
}};

// Leaves a comma and a space after the last name, so the caller has to continue with another
// column.
std::string quarn_integer_setting_columns() {
    std::string columns;
    for (const auto& setting : kQuarnIntegerSettings) columns += std::string(setting.column) + ", ";
    return columns;
}

}  // namespace

// The model comes first, then the integers in table order, then the approval mode and the update
// time. The ordered JSON type keeps that order in the output.
nlohmann::ordered_json quarn_runtime_settings_json(const QuarnRuntimeSettings& settings) {
    nlohmann::ordered_json out;
    out["model"] = settings.model;
    for (const auto& setting : kQuarnIntegerSettings) out[setting.key] = settings.*setting.member;
    out["mutatingApprovalMode"] = settings.mutating_approval_mode;
    out["updatedAt"] = settings.updated_at;
    return out;
}

std::string write_quarn_runtime_settings_json(const QuarnRuntimeSettings& settings) {
    return to_compact_json(quarn_runtime_settings_json(settings));
}

// Checks that the fields are present and have the right type, but not the limits of the table. A
// stored snapshot therefore stays readable when a value lies outside the current limits. Unknown
// keys are ignored.
Result<QuarnRuntimeSettings> read_quarn_runtime_settings_json(std::string_view text) {
    auto value = TRY(parse_json_strict(text));
    if (!value.is_object()) return fail("runtime settings must be a JSON object");
    auto text_member = [&](const char* key) -> Result<std::string> {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string()) return fail(std::string("missing text field ") + key);
        return found->get<std::string>();
    };
    QuarnRuntimeSettings settings;
    settings.model = TRY(text_member("model"));
    for (const auto& setting : kQuarnIntegerSettings) {
        auto found = value.find(setting.key);
        // The type is tested before the value is fetched, so text or a number such as 5.0 is
        // refused without a conversion. An unsigned value too large for 64-bit signed turns
        // negative when fetched and is refused by the same comparison: 9223372036854775808 is one.
        if (found == value.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0)
            return fail(std::string("missing unsigned integer field ") + setting.key);
        settings.*setting.member = found->get<std::int64_t>();
    }
    settings.mutating_approval_mode = TRY(text_member("mutatingApprovalMode"));
    settings.updated_at = TRY(text_member("updatedAt"));
    return settings;
}

Result<QuarnRuntimeSettings> load_quarn_runtime_settings(QuarnStore& store) {
    // Built once and reused, since the text depends on the table alone and the owner is bound for
    // each call.
    static const std::string sql = "SELECT model, " + quarn_integer_setting_columns() +
                                   "mutating_approval_mode, updated_at FROM quarn_runtime_settings "
                                   "WHERE owner_account_ref = ?1 AND id = 'default'";
    auto settings = store.connection.query_one(
        sql,
        [](const db::Statement& row) -> Result<QuarnRuntimeSettings> {
            QuarnRuntimeSettings s;
            s.model = TRY(quarn_text_column(row, 0));
            // Counts on through the select list: the model is column 0, the twelve integers take 1
            // to 12, the approval mode is 13 and the update time 14. The order here must match the
            // select above.
            int column = 1;
            for (const auto& setting : kQuarnIntegerSettings) s.*setting.member = TRY(quarn_integer_column(row, column++));
            s.mutating_approval_mode = TRY(quarn_text_column(row, column++));
            s.updated_at = TRY(quarn_text_column(row, column));
            return s;
        },
        store.owner_account_ref);
    if (!settings) return fail("Unable to load Quarn runtime settings: " + settings.error());
    return settings;
}

// Stops at the first setting that fails, so the caller learns of one problem at a time.
Status validate_quarn_runtime_settings(const QuarnRuntimeSettings& settings) {
    TRY(validate_quarn_required_text("Quarn model", settings.model, kQuarnModelMaxCharacters,
                                     QuarnTextMeasure::scalars));
    for (const auto& setting : kQuarnIntegerSettings) {
        const std::int64_t value = settings.*setting.member;
        // Both limits are allowed values. A tool concurrency of 32 passes, while 33 gives "Quarn
        // tool concurrency must be between 1 and 32".
        if (value < setting.minimum || value > setting.maximum)
            return fail("Quarn " + std::string(setting.label) + " must be between " + std::to_string(setting.minimum) +
                        " and " + std::to_string(setting.maximum));
    }
    if (settings.mutating_approval_mode != "ask" && settings.mutating_approval_mode != "deny")
        return fail("Quarn mutating-tool posture must be ask or deny");
    return {};
}

Result<QuarnRuntimeSettings> update_quarn_runtime_settings_row(QuarnStore& store, const QuarnRuntimeSettings& settings) {
    TRY(validate_quarn_runtime_settings(settings));
    // Called again for the text it returns: that result is stored as the model, not the field as
    // the caller passed it.
    const std::string model = TRY(
        validate_quarn_required_text("Quarn model", settings.model, kQuarnModelMaxCharacters, QuarnTextMeasure::scalars));
    std::string sql = "UPDATE quarn_runtime_settings SET model = ?1, ";
    // The integers take ?2 to ?13, which is why the fixed text after the loop goes on with ?14. A
    // setting added to the table moves these numbers, so the last three and the argument list
    // below must change with it.
    int parameter = 2;
    for (const auto& setting : kQuarnIntegerSettings)
        sql += std::string(setting.column) + " = ?" + std::to_string(parameter++) + ", ";
    sql += "mutating_approval_mode = ?14, updated_at = ?15 WHERE owner_account_ref = ?16 AND id = 'default'";
    const auto& s = settings;
    // The loop wrote the columns in table order, and the arguments have to follow that order by
    // hand; two swapped integers would compile and land in each other's columns. The update time
    // is taken now, and the one inside the given settings is ignored.
    if (auto updated = store.connection.run(
            sql, model, s.max_context_messages, s.iteration_limit, s.tool_batch_limit, s.tool_concurrency,
            s.tool_timeout_seconds, s.provider_timeout_seconds, s.run_timeout_seconds, s.no_progress_repeat_limit,
            s.invalid_tool_retry_limit, s.malformed_args_retry_limit, s.context_recent_iterations,
            s.context_tool_output_chars, s.mutating_approval_mode, quarn_timestamp_now(), store.owner_account_ref);
        !updated)
        return fail("Unable to update Quarn runtime settings: " + updated.error());
    // The update does not check how many rows it changed. If the owner has no default row, this
    // read is what reports it.
    return load_quarn_runtime_settings(store);
}

}  // namespace orvel
