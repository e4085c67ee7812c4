#include "quarn/store/quarn_tool_calls.h"

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/time.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

namespace {

bool is_completion_status(std::string_view status) {
    return status == "completed" || status == "failed" || status == "cancelled" || status == "blocked";
}

// A new row with its payload sealed under a new id; its plain columns hold nothing
// of the payload. The stored row holds exactly the values given, so it is not
// read and opened back.
Result<QuarnToolCallRecord> insert_tool_call_row(QuarnStore& store, std::string_view run_id, std::string_view provider_call_id,
                                         std::string_view tool_id, std::int64_t iteration, std::string_view status,
                                         const ToolCallPayload& payload, const std::string& requested_at,
                                         const std::optional<std::string>& completed_at) {
    std::string tool_call_id = "quarn.tool-call." + new_uuid_v4_hyphenated();
    auto sealed = TRY(seal_quarn_tool_call_payload(store.cipher(), store.owner_account_ref, tool_call_id, payload));
    if (auto inserted = store.connection.run(
            "INSERT INTO quarn_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id, "
            "iteration, arguments_json, status, output_json, error_message, requested_at, payload_ciphertext, "
            "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '{}', ?7, NULL, NULL, ?8, ?9, ?10)",
            store.owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id, iteration, status, requested_at,
            sealed, completed_at);
        !inserted)
        return fail("Unable to create Quarn tool call: " + inserted.error());
    return QuarnToolCallRecord{std::move(tool_call_id), std::string(run_id), std::string(provider_call_id),
                               std::string(tool_id),    iteration,           payload.arguments,
                               std::string(status),     payload.output,      payload.error_message,
                               requested_at,            completed_at};
}

}  // namespace

Result<QuarnToolCallRecord> create_quarn_tool_call_for_testing(QuarnStore& store, std::string_view run_id,
                                                   std::string_view provider_call_id, std::string_view tool_id,
                                                   const nlohmann::json& arguments, std::int64_t iteration) {
    return insert_tool_call_row(store, run_id, provider_call_id, tool_id, iteration, "pending",
                                ToolCallPayload{arguments, nullptr, std::nullopt}, now_rfc3339_utc_millis(),
                                std::nullopt);
}

Result<QuarnToolCallRecord> complete_quarn_tool_call(QuarnStore& store, std::string_view tool_call_id,
                                                     std::string_view status, const nlohmann::json& output,
                                                     const std::optional<std::string>& error_message) {
    if (!is_completion_status(status)) return fail("Quarn tool-call status is invalid");
    auto current = TRY(read_quarn_tool_call(store, tool_call_id));
    auto sealed = TRY(seal_quarn_tool_call_payload(store.cipher(), store.owner_account_ref, tool_call_id,
                                                   ToolCallPayload{current.arguments, output, error_message}));
    if (auto updated = store.connection.run(
            "UPDATE quarn_tool_calls SET status = ?1, arguments_json = '{}', output_json = NULL, error_message = NULL, "
            "payload_ciphertext = ?2, completed_at = ?3 WHERE owner_account_ref = ?4 AND tool_call_id = ?5",
            status, sealed, now_rfc3339_utc_millis(), store.owner_account_ref, tool_call_id);
        !updated)
        return fail("Unable to complete Quarn tool call: " + updated.error());
    return read_quarn_tool_call(store, tool_call_id);
}

Result<QuarnToolCallRecord> record_completed_quarn_tool_call(QuarnStore& store, std::string_view run_id,
                                                             std::string_view provider_call_id,
                                                             std::string_view tool_id, const nlohmann::json& arguments,
                                                             std::int64_t iteration, std::string_view status,
                                                             const nlohmann::json& output,
                                                             const std::optional<std::string>& error_message) {
    if (!is_completion_status(status)) return fail("Quarn tool-call status is invalid");
    const std::string now = now_rfc3339_utc_millis();
    return insert_tool_call_row(store, run_id, provider_call_id, tool_id, iteration, status,
                                ToolCallPayload{arguments, output, error_message}, now, now);
}

Result<QuarnToolCallRecord> read_quarn_tool_call(QuarnStore& store, std::string_view tool_call_id) {
    auto call = store.connection.query_one(
        "SELECT " + std::string(kQuarnToolCallColumns) +
            " FROM quarn_tool_calls WHERE owner_account_ref = ?1 AND tool_call_id = ?2",
        [&](const db::Statement& row) { return decode_quarn_tool_call_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, tool_call_id);
    if (!call) return fail("Unable to load Quarn tool call: " + call.error());
    return call;
}

Result<std::vector<QuarnToolCallRecord>> list_quarn_run_tool_calls(QuarnStore& store, std::string_view run_id) {
    return store.connection.query_all(
        "SELECT " + std::string(kQuarnToolCallColumns) +
            " FROM quarn_tool_calls WHERE owner_account_ref = ?1 AND run_id = ?2 ORDER BY requested_at, tool_call_id",
        [&](const db::Statement& row) { return decode_quarn_tool_call_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, run_id);
}

}  // namespace orvel
