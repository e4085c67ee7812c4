/*
 * Keeps a run's totals on its quarn_runs row and the details of each iteration in
 * quarn_run_iterations. Starting an iteration counts a provider call, and completing it adds its
 * tool calls and tokens; both steps write the two tables inside one transaction so that they stay
 * in agreement. Token numbers are picked from the provider's usage JSON by key name, and missing
 * or unusable ones count 0. Sums stop at the signed 64-bit maximum, both in C++ and in the SQL
 * that updates the columns.
 */
#include "quarn/store/quarn_run_counters.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

constexpr std::int64_t kQuarnCounterMax = std::numeric_limits<std::int64_t>::max();

// The first key whose value is an integer within the signed 64-bit range;
// a negative one counts 0 and ends the search.
std::int64_t read_quarn_usage_number(const nlohmann::json& usage, std::initializer_list<const char*> keys) {
    if (!usage.is_object()) return 0;
    for (const char* key : keys) {
        auto found = usage.find(key);
        if (found == usage.end()) continue;
        // This test must come before the signed one: is_number_integer is also true for unsigned
        // values, and reading one above the signed maximum as int64 would turn it negative.
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            // A value too large is skipped, not clamped, and the next key is tried: with
            // prompt_tokens at 2^63 and input_tokens at 7 the result is 7.
            if (value > static_cast<std::uint64_t>(kQuarnCounterMax)) continue;
            return static_cast<std::int64_t>(value);
        }
        // A float or a string matches neither test and falls through to the next key.
        if (found->is_number_integer()) return std::max<std::int64_t>(found->get<std::int64_t>(), 0);
    }
    return 0;
}

// Comparing with the maximum minus b avoids the signed overflow that testing a + b would cause. It
// needs b to be zero or more, which read_quarn_usage_number ensures. With a at the maximum less 2
// and b = 5, a is above the maximum less 5, so the maximum is returned.
std::int64_t quarn_saturating_add(std::int64_t a, std::int64_t b) {
    return a > kQuarnCounterMax - b ? kQuarnCounterMax : a + b;
}

// Adding to a counter column saturates at the signed 64-bit maximum: SQLite
// would turn an overflowing sum into a real number the run decoder refuses.
std::string quarn_counter_add(std::string_view column, std::string_view parameter) {
    // Both arguments are spliced into the SQL as text, so pass only fixed column names and
    // literals or numbered placeholders. The parameter appears twice: "?3" binds one value to both
    // places, where a bare "?" would take two. Its value must not be negative, or the subtraction
    // from the maximum would itself overflow.
    const std::string c(column), p(parameter);
    return c + " = CASE WHEN " + c + " > 9223372036854775807 - " + p + " THEN 9223372036854775807 ELSE " + c + " + " +
           p + " END";
}

}  // namespace

QuarnTokenUsage read_quarn_token_usage(const nlohmann::json& usage) {
    QuarnTokenUsage tokens;
    tokens.input = read_quarn_usage_number(usage, {"prompt_tokens", "input_tokens", "promptTokenCount"});
    tokens.output = read_quarn_usage_number(usage, {"completion_tokens", "output_tokens", "candidatesTokenCount"});
    // The sum is a floor for the total: input 100 and output 20 with a reported total of 110 give
    // 120, while a reported 150 is kept. Without a reported total the sum is used.
    tokens.total = std::max(read_quarn_usage_number(usage, {"total_tokens", "totalTokenCount"}),
                            quarn_saturating_add(tokens.input, tokens.output));
    return tokens;
}

Status start_quarn_run_iteration(QuarnStore& store, std::string_view run_id, std::int64_t iteration) {
    return run_quarn_transaction(store.connection, [&]() -> Status {
        const std::string now = quarn_timestamp_now();
        // Restarting an iteration reuses its row and resets only status and times; the counts and
        // usage of an earlier attempt stay until completion overwrites them.
        if (auto started = store.connection.run(
                "INSERT INTO quarn_run_iterations (owner_account_ref, run_id, iteration, status, started_at) "
                "VALUES (?1, ?2, ?3, 'running', ?4) ON CONFLICT (owner_account_ref, run_id, iteration) DO UPDATE SET "
                "status = 'running', started_at = excluded.started_at, finished_at = NULL",
                store.owner_account_ref, run_id, iteration, now);
            !started)
            return fail("Unable to start Quarn iteration: " + started.error());
        // MAX keeps the count from falling when an earlier iteration is restarted: at 5,
        // restarting iteration 3 leaves 5, yet the provider call is still counted.
        if (auto progressed = store.connection.run(
                "UPDATE quarn_runs SET iteration_count = MAX(iteration_count, ?1), " +
                    quarn_counter_add("provider_call_count", "1") +
                    ", updated_at = ?2 WHERE owner_account_ref = ?3 AND run_id = ?4",
                iteration, now, store.owner_account_ref, run_id);
            !progressed)
            return fail("Unable to update Quarn iteration progress: " + progressed.error());
        return {};
    });
}

Status complete_quarn_run_iteration(QuarnStore& store, std::string_view run_id, std::int64_t iteration,
                                    const std::optional<std::string>& provider_response_id,
                                    std::int64_t tool_call_count, std::int64_t completed_tool_call_count,
                                    const nlohmann::json& usage, std::int64_t compacted_message_count) {
    // Encoding happens before the transaction opens, so usage that can't be encoded fails with
    // nothing written.
    auto usage_json = write_quarn_json_text(usage);
    if (!usage_json) return fail("Unable to encode Quarn provider usage: " + usage_json.error());
    const QuarnTokenUsage tokens = read_quarn_token_usage(usage);
    return run_quarn_transaction(store.connection, [&]() -> Status {
        const std::string now = quarn_timestamp_now();
        if (auto finished = store.connection.run(
                "UPDATE quarn_run_iterations SET status = 'completed', provider_response_id = ?1, tool_call_count = ?2, "
                "completed_tool_call_count = ?3, usage_json = ?4, compacted = ?5, finished_at = ?6 "
                "WHERE owner_account_ref = ?7 AND run_id = ?8 AND iteration = ?9",
                provider_response_id, tool_call_count, completed_tool_call_count, *usage_json,
                compacted_message_count > 0 ? 1 : 0, now, store.owner_account_ref, run_id, iteration);
            !finished)
            return fail("Unable to finish Quarn iteration: " + finished.error());
        // The iteration row above is overwritten, but these values are added, so completing the
        // same iteration twice would count its tokens twice on the run. Negative counts are raised
        // to 0 here because quarn_counter_add can't take them.
        if (auto accumulated = store.connection.run(
                "UPDATE quarn_runs SET " + quarn_counter_add("tool_call_count", "?1") + ", " +
                    quarn_counter_add("completed_tool_call_count", "?2") + ", " +
                    quarn_counter_add("input_tokens", "?3") + ", " + quarn_counter_add("output_tokens", "?4") + ", " +
                    quarn_counter_add("total_tokens", "?5") + ", " +
                    quarn_counter_add("compacted_message_count", "?6") +
                    ", updated_at = ?7 WHERE owner_account_ref = ?8 AND run_id = ?9",
                std::max<std::int64_t>(tool_call_count, 0), std::max<std::int64_t>(completed_tool_call_count, 0),
                tokens.input, tokens.output, tokens.total, std::max<std::int64_t>(compacted_message_count, 0), now,
                store.owner_account_ref, run_id);
            !accumulated)
            return fail("Unable to accumulate Quarn run usage: " + accumulated.error());
        return {};
    });
}

Result<QuarnRun> increment_quarn_guard_counter(QuarnStore& store, std::string_view run_id, std::string_view guard) {
    // The column name comes from this fixed list only, never from the caller's text.
    std::string_view column;
    // An unknown guard returns before any statement runs, so the run stays unchanged.
    if (guard == "no_progress") column = "no_progress_count";
    else if (guard == "malformed_args") column = "malformed_args_count";
    else if (guard == "invalid_tool") column = "invalid_tool_count";
    else return fail("Unknown Quarn guard counter");
    if (auto updated = store.connection.run("UPDATE quarn_runs SET " + quarn_counter_add(column, "1") +
                                                ", updated_at = ?1 WHERE owner_account_ref = ?2 AND run_id = ?3",
                                            quarn_timestamp_now(), store.owner_account_ref, run_id);
        !updated)
        return fail("Unable to update Quarn guard counter: " + updated.error());
    return read_quarn_run(store, run_id);
}

Status record_quarn_finalization_usage(QuarnStore& store, std::string_view run_id, const nlohmann::json& usage) {
    const QuarnTokenUsage tokens = read_quarn_token_usage(usage);
    // One UPDATE is atomic by itself, so no explicit transaction is opened, and iteration_count is
    // left alone.
    if (auto updated = store.connection.run(
            "UPDATE quarn_runs SET " + quarn_counter_add("provider_call_count", "1") + ", " +
                quarn_counter_add("input_tokens", "?1") + ", " + quarn_counter_add("output_tokens", "?2") + ", " +
                quarn_counter_add("total_tokens", "?3") + ", updated_at = ?4 WHERE owner_account_ref = ?5 AND run_id = ?6",
            tokens.input, tokens.output, tokens.total, quarn_timestamp_now(), store.owner_account_ref, run_id);
        !updated)
        return fail("Unable to record Quarn finalization usage: " + updated.error());
    return {};
}

}  // namespace orvel
