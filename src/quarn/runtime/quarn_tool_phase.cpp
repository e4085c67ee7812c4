#include "quarn/runtime/quarn_tool_phase.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/json.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/runtime/quarn_run_checkpoints.h"
#include "quarn/runtime/quarn_tool_gate.h"
#include "quarn/runtime/quarn_tool_outcomes.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_run_counters.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_skills.h"
#include "quarn/store/quarn_tool_batches.h"
#include "quarn/store/quarn_tool_calls.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

constexpr int kToolPhaseAncestryBound = 16;

std::string tool_phase_output_text(const nlohmann::json& output) {
    return output.is_null() ? std::string() : to_compact_json(output);
}

std::optional<std::string> tool_phase_output_code(const nlohmann::json& output) {
    if (!output.is_object()) return std::nullopt;
    auto code = output.find("code");
    if (code == output.end() || !code->is_string()) return std::nullopt;
    return code->get<std::string>();
}

// The approvals a phase staged are announced only once its worker is done with the run: an
// approval can be resolved the moment it is heard of, and its worker then owns the run, so a
// read or a write here after that would take that worker's run for this one's.
void announce_staged_approvals(const QuarnRunContext& context, const std::string& run_id,
                               const std::vector<std::string>& approval_ids) {
    for (const auto& approval_id : approval_ids)
        emit_quarn_run_event(context.event_sink,
                             quarn_run_text_event(QuarnRunEvent::Kind::approval_pending, run_id, approval_id));
}

// A phase that fails after staging records the run's failure before its approvals are heard of;
// left to the worker, that write could land on a run an approval had already resumed. A run that
// waits for an action leaves that state only through the approval resolution.
Status fail_run_after_staging(const QuarnRunContext& context, const std::string& run_id, std::string_view error) {
    QuarnStore& store = *context.store;
    const auto run = TRY(read_quarn_run(store, run_id));
    const std::string& code = context.failure_code;
    if (run.status == "queued" || run.status == "running" || run.status == "cancelling") {
        TRY(fail_quarn_run(store, run_id, code, error));
        return {};
    }
    if (run.status != "requires_action") return {};
    return run_quarn_transaction(store.connection, [&]() -> Status {
        TRY(resolve_quarn_approval_run(store, run_id, "failed", code, quarn::redact_secret_values(error)));
        TRY(record_quarn_run_exit_reason(store, run_id, "provider_error(" + code + ")"));
        return {};
    });
}

}  // namespace

void seed_quarn_repeat_table(QuarnToolLoopState& state, const std::vector<QuarnToolCallRecord>& prior_calls) {
    for (const auto& call : prior_calls) {
        const std::string key = quarn_tool_effect_key(call.tool_id, call.arguments);
        const std::string output = tool_phase_output_text(call.output);
        auto found = state.repeat_table.find(key);
        if (found == state.repeat_table.end())
            state.repeat_table.emplace(key, QuarnRepeatEntry{output, 1});
        else if (found->second.output == output)
            ++found->second.count;
    }
}

Result<std::vector<QuarnToolCallRecord>> list_quarn_run_prior_tool_calls(QuarnStore& store, const QuarnRun& run) {
    std::vector<QuarnToolCallRecord> calls = TRY(list_quarn_run_tool_calls(store, run.run_id));
    std::optional<std::string> ancestor = run.retry_of_run_id;
    for (int step = 0; ancestor; ++step) {
        if (step >= kToolPhaseAncestryBound) return fail("Quarn retry ancestry exceeds the supported bound");
        auto more = TRY(list_quarn_run_tool_calls(store, *ancestor));
        calls.insert(calls.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        ancestor = TRY(read_quarn_run(store, *ancestor)).retry_of_run_id;
    }
    std::stable_sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
        return std::tie(a.requested_at, a.tool_call_id) < std::tie(b.requested_at, b.tool_call_id);
    });
    return calls;
}

Result<std::optional<QuarnTurnResult>> run_quarn_tool_phase(const QuarnRunContext& context, const QuarnRun& run,
                                                            const QuarnRuntimeSettings& settings,
                                                            std::uint64_t iteration,
                                                            const quarn::ProviderChatReply& response,
                                                            std::int64_t compacted_count, QuarnToolLoopState& state) {
    QuarnStore& store = *context.store;
    const std::string& run_id = run.run_id;
    const auto& calls = response.tool_calls;
    emit_quarn_run_phase(context.event_sink, run_id, "tools");
    const std::size_t batch_limit = static_cast<std::size_t>(std::max<std::int64_t>(settings.tool_batch_limit, 0));
    const std::size_t executed_range = std::min(batch_limit, calls.size());
    const std::uint64_t repeat_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.no_progress_repeat_limit, 0));
    const std::uint64_t repeat_stop = repeat_limit > std::numeric_limits<std::uint64_t>::max() / 2
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : repeat_limit * 2;

    std::optional<QuarnToolRunError> phase_stop;
    std::vector<QuarnToolOutcome> outcomes;
    std::size_t completed = 0;
    std::optional<std::string> no_progress_instruction;
    std::map<std::size_t, QuarnToolCallResult> concurrent;

    for (std::size_t p = 0; p < calls.size(); ++p) {
        const auto& call = calls[p];
        QuarnRunEvent call_event;
        call_event.kind = QuarnRunEvent::Kind::tool_call;
        call_event.run_id = run_id;
        call_event.name = call.name;
        call_event.args_preview = build_json_value_preview(call.arguments);
        emit_quarn_run_event(context.event_sink, call_event);

        if (phase_stop) {
            outcomes.push_back(build_failed_tool_outcome(call, "blocked", "tool_batch_held",
                                                         "Held after an earlier tool stopped the phase: " +
                                                             phase_stop->message,
                                                         iteration));
            continue;
        }
        if (p >= executed_range) {
            outcomes.push_back(build_failed_tool_outcome(
                call, "blocked", "tool_batch_truncated",
                "This call was truncated by the " + std::to_string(settings.tool_batch_limit) +
                    "-call per-iteration runaway guard",
                iteration));
            continue;
        }

        std::optional<QuarnToolCallResult> decided;
        if (auto waiting = concurrent.find(p); waiting != concurrent.end()) {
            decided = std::move(waiting->second);
            concurrent.erase(waiting);
        } else {
            if (TRY(read_quarn_run_cancellation_requested(store, run_id))) {
                phase_stop = QuarnToolRunError{"cancelled", "cancelled", "Quarn tool phase was cancelled before execution"};
                outcomes.push_back(build_failed_tool_outcome(call, "cancelled", "cancelled", phase_stop->message,
                                                             iteration));
                continue;
            }
            if (context.authority_check) {
                if (auto changed = context.authority_check()) {
                    phase_stop = build_tool_run_error("failed", "account_authority_changed", *changed);
                    outcomes.push_back(build_failed_tool_outcome(call, "failed", "account_authority_changed", *changed,
                                                                 iteration));
                    continue;
                }
            }
            // A batch needs a second call after this one; a lone call is not looked up twice.
            if (p + 1 < executed_range && is_concurrent_read_call(store, call)) {
                std::size_t end = p + 1;
                while (end < executed_range && is_concurrent_read_call(store, calls[end])) ++end;
                if (end - p >= 2) {
                    std::vector<quarn::ProviderToolCall> batch(calls.begin() + static_cast<std::ptrdiff_t>(p),
                                                               calls.begin() + static_cast<std::ptrdiff_t>(end));
                    auto results = TRY(run_concurrent_read_batch(context, run, batch, iteration, settings.tool_concurrency));
                    for (std::size_t i = 1; i < results.size(); ++i) concurrent.emplace(p + i, std::move(results[i]));
                    decided = std::move(results[0]);
                }
            }
        }

        const std::string effect_key = quarn_tool_effect_key(call.name, call.arguments);
        if (!decided && !state.durable_effect_keys.empty()) {
            auto tool = read_quarn_registry_tool(store, call.name);
            if (tool && !is_low_risk_builtin_read_tool(*tool) && state.durable_effect_keys.contains(effect_key)) {
                outcomes.push_back(build_failed_tool_outcome(
                    call, "blocked", "duplicate_tool_effect",
                    "The same durable tool effect already has a receipt, so Quarn did not repeat it", iteration));
                continue;
            }
        }
        if (!decided) decided = TRY(process_quarn_tool_call(context, run, call, iteration));

        QuarnToolOutcome outcome = std::move(decided->outcome);
        std::optional<QuarnToolRunError> own_stop = std::move(decided->stop);

        if (auto code = tool_phase_output_code(outcome.output)) {
            std::optional<std::string> counter;
            if (*code == "invalid_tool_arguments" || *code == "invalid_memory_query") counter = "malformed_args";
            if (*code == "unknown_tool") counter = "invalid_tool";
            if (counter) {
                auto updated = TRY(increment_quarn_guard_counter(store, run_id, *counter));
                own_stop.reset();
                if (*counter == "malformed_args" && updated.malformed_args_count >= settings.malformed_args_retry_limit)
                    phase_stop = QuarnToolRunError{"failed", "malformed_args_retries_exhausted",
                                                   "Quarn stopped after bounded malformed-argument recovery attempts"};
                if (*counter == "invalid_tool" && updated.invalid_tool_count >= settings.invalid_tool_retry_limit)
                    phase_stop = QuarnToolRunError{"failed", "invalid_tool_retries_exhausted",
                                                   "Quarn stopped after bounded invalid-tool recovery attempts"};
            }
        }

        if (outcome.status == "completed") {
            state.durable_effect_keys.insert(effect_key);
            ++completed;
            auto tool = read_quarn_registry_tool(store, call.name);
            if (tool && tool->source == "skill") {
                auto skill = TRY(resolve_quarn_registry_tool_binding(store, call.name));
                if (skill.tool_allowlist.empty())
                    state.skill_allowlist.reset();
                else
                    state.skill_allowlist = QuarnToolAllowlist(skill.tool_allowlist.begin(), skill.tool_allowlist.end());
            }
        }

        const std::string output_text = tool_phase_output_text(outcome.output);
        auto& entry = state.repeat_table[effect_key];
        if (entry.count == 0 || entry.output != output_text) {
            entry.output = output_text;
            entry.count = 1;
        } else {
            ++entry.count;
        }
        if (entry.count >= repeat_limit) {
            TRY(increment_quarn_guard_counter(store, run_id, "no_progress"));
            if (entry.count < repeat_stop)
                no_progress_instruction = build_no_progress_guard_instruction(call.name, entry.count);
            else
                phase_stop = QuarnToolRunError{"failed", "no_progress_guard",
                                               "Repeated identical tool calls and results made no progress"};
        }

        outcomes.push_back(std::move(outcome));

        if (own_stop) {
            phase_stop = std::move(own_stop);
        } else if (concurrent.empty() && TRY(read_quarn_run_cancellation_requested(store, run_id))) {
            phase_stop = QuarnToolRunError{"cancelled", "cancelled", "Quarn tool phase was cancelled after a completed tool"};
        }
    }

    for (const auto& outcome : outcomes)
        emit_quarn_run_event(context.event_sink, quarn_run_text_event(QuarnRunEvent::Kind::tool_result, run_id,
                                                                       build_redacted_text_preview(outcome.proof)));
    std::vector<QuarnExecutedToolCall> batch;
    batch.reserve(outcomes.size());
    for (const auto& outcome : outcomes) batch.push_back(quarn_executed_tool_call(outcome));
    const std::string phase_status = phase_stop ? phase_stop->status : std::string("running");
    TRY(persist_quarn_tool_call_batch(
        store, run_id, response, batch, static_cast<std::int64_t>(iteration), phase_status,
        phase_stop ? std::optional<std::string>(phase_stop->code) : std::nullopt,
        phase_stop ? std::optional<std::string>(phase_stop->message) : std::nullopt, &state.history));
    std::vector<std::string> staged;
    for (const auto& approval : TRY(list_pending_quarn_approvals(store)))
        if (approval.run_id == run_id) staged.push_back(approval.approval_id);

    auto ended = [&]() -> Result<std::optional<QuarnTurnResult>> {
        TRY(complete_quarn_run_iteration(store, run_id, static_cast<std::int64_t>(iteration), response.response_id,
                                         static_cast<std::int64_t>(calls.size()), static_cast<std::int64_t>(completed),
                                         response.usage, compacted_count));
        if (!phase_stop) {
            if (batch_limit < calls.size())
                state.pending_instruction = "The previous provider message emitted " + std::to_string(calls.size()) +
                                            " tool calls. Quarn executed the first " + std::to_string(executed_range) +
                                            " in order and returned explicit tool_batch_truncated results for the "
                                            "remainder. Continue from the receipts; do not claim truncated calls ran.";
            else
                state.pending_instruction = no_progress_instruction;
            return check_quarn_run_checkpoint(context, run_id, "after_tool_iteration");
        }
        auto after = TRY(read_quarn_run(store, run_id));
        if (after.status == "failed" && after.error_code)
            TRY(record_quarn_run_exit_reason(store, run_id,
                                             *after.error_code == "no_progress_guard"
                                                 ? std::string("no_progress_guard")
                                                 : "provider_error(" + *after.error_code + ")"));
        else if (after.status == "cancelled")
            TRY(record_quarn_run_exit_reason(store, run_id, "cancelled"));
        return std::optional<QuarnTurnResult>(TRY(read_quarn_run_latest_assistant_message(store, run_id)));
    }();

    // After an error the approvals are heard of only once the run is failed: an answer then finds
    // the failed run and stops with a clear error. When even that write fails they stay unheard
    // of, since an answer could resume the run under the worker's own failure write.
    if (!ended && !staged.empty() && !fail_run_after_staging(context, run_id, ended.error())) return ended;
    announce_staged_approvals(context, run_id, staged);
    // A phase that waits for them says so after them.
    if (ended && phase_stop && phase_stop->status == "requires_action")
        emit_quarn_run_phase(context.event_sink, run_id, "awaiting_approval");
    return ended;
}

}  // namespace orvel
