#include "quarn/runtime/quarn_tool_outcomes.h"

#include "core/json.h"
#include "quarn/provider/secret_redaction.h"

namespace orvel {

QuarnToolOutcome build_failed_tool_outcome(const quarn::ProviderToolCall& call, std::string_view status,
                                           std::string_view code, std::string_view message, std::uint64_t iteration) {
    const std::string redacted = quarn::redact_secret_values(message);
    QuarnToolOutcome outcome;
    outcome.call = call;
    outcome.status = std::string(status);
    outcome.proof = "Quarn tool call did not complete";
    outcome.error = redacted;
    outcome.output = {{"ok", false}, {"code", code}, {"error", redacted}};
    outcome.result = outcome.output;
    outcome.receipt = {{"toolId", call.name}, {"phase", iteration}, {"iteration", iteration},
                       {"code", code},        {"error", redacted}};
    return outcome;
}

QuarnToolRunError build_tool_run_error(std::string_view status, std::string_view code, std::string_view message) {
    return {std::string(status), std::string(code), quarn::redact_secret_values(message)};
}

QuarnToolCallResult build_tool_failure(const quarn::ProviderToolCall& call, std::string_view outcome_status,
                                       std::string_view stop_status, std::string_view code, std::string_view message,
                                       std::uint64_t iteration) {
    return {build_failed_tool_outcome(call, outcome_status, code, message, iteration),
            build_tool_run_error(stop_status, code, message)};
}

nlohmann::json add_receipt_iteration(nlohmann::json receipt, std::uint64_t iteration) {
    if (!receipt.is_object()) return receipt;
    receipt["phase"] = iteration;
    receipt["iteration"] = iteration;
    return receipt;
}

std::string quarn_tool_effect_key(std::string_view tool_id, const nlohmann::json& arguments) {
    return std::string(tool_id) + ":" + to_compact_json(arguments);
}

std::set<std::string, std::less<>> collect_durable_effect_keys(const std::vector<QuarnToolCallRecord>& prior_calls) {
    std::set<std::string, std::less<>> keys;
    for (const auto& call : prior_calls) keys.insert(quarn_tool_effect_key(call.tool_id, call.arguments));
    return keys;
}

QuarnExecutedToolCall quarn_executed_tool_call(const QuarnToolOutcome& outcome) {
    QuarnExecutedToolCall executed;
    executed.call = outcome.call;
    executed.status = outcome.status;
    executed.summary = outcome.proof;
    executed.error_message = outcome.error;
    executed.output = outcome.result;
    executed.provider_result = outcome.output;
    executed.proof = outcome.receipt;
    executed.approval_preview = outcome.approval_preview;
    return executed;
}

}  // namespace orvel
