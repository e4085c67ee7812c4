/*
 * Decides what happens to a tool call the provider asked for: refuse it, stage it for approval, or
 * run it. process_quarn_tool_call takes a call through registry, argument schema, permission and
 * approval rules, then hands it to the memory, skill or built-in path. execute_quarn_tool_call
 * runs a call without those checks, and run_concurrent_read_batch uses it on several threads for
 * calls that is_concurrent_read_call can pick out beforehand. Refusals and staged calls come back
 * as ordinary results with an outcome; a Result error is kept for failures that concern more than
 * the one call.
 */
#include "quarn/runtime/quarn_tool_gate.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/text.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/runtime/quarn_tool_schema_check.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_skills.h"

namespace orvel {

namespace {

// Limits the caller's context text that a skill's output repeats, in Unicode scalars.
constexpr std::size_t kToolGateSkillContextScalars = 2000;

using ToolGateMemoryFailure = QuarnMemoryReadAttempt::Failure;

// A status of "blocked" marks a call that a rule or setting forbids, "failed" one that could not
// be carried out. The code tells the cases apart.
QuarnToolCallResult tool_gate_refuse(const quarn::ProviderToolCall& call, std::string_view status,
                                     std::string_view code, std::string_view message, std::uint64_t iteration) {
    return build_tool_failure(call, status, "failed", code, message, iteration);
}

// Yields an empty string when the store cannot list the tools, so the unknown-tool refusal that
// embeds it can still be given.
std::string tool_gate_valid_tools(QuarnStore& store) {
    auto tools = list_enabled_quarn_registry_tools(store);
    if (!tools) return "";
    std::string joined;
    for (const auto& tool : *tools) {
        if (!joined.empty()) joined += ", ";
        joined += tool.tool_id;
    }
    return joined;
}

// Shared by two callers. With gate_path the read comes from process_quarn_tool_call and its
// receipt also names the agent and the omitted memories; without it the read comes from
// execute_quarn_tool_call. Codes and messages differ between the two for the same failure, so a
// change to one usually needs a look at the other.
Result<QuarnToolCallResult> tool_gate_memory_read(const QuarnToolServices& tools, const quarn::ProviderToolCall& call,
                                                  std::uint64_t iteration, bool gate_path) {
    if (!tools.read_memory)
        return gate_path ? tool_gate_refuse(call, "failed", "canonical_memory_unavailable",
                                            "Canonical memory retrieval failed closed", iteration)
                         : tool_gate_refuse(call, "failed", "memory_read_failed",
                                            "Canonical ORVEL memory was unavailable", iteration);
    QuarnMemoryReadAttempt read = tools.read_memory(call.arguments);
    // There is no default case: a new kind of failure without a case of its own would drop out of
    // the switch and be reported as a completed read.
    switch (read.failure) {
        case ToolGateMemoryFailure::arguments:
            return tool_gate_refuse(call, "failed", "invalid_memory_query", read.message, iteration);
        case ToolGateMemoryFailure::reader:
            return gate_path ? tool_gate_refuse(call, "failed", "canonical_memory_unavailable",
                                                "Canonical memory retrieval failed closed", iteration)
                             : tool_gate_refuse(call, "failed", "memory_read_failed",
                                                "Canonical ORVEL memory was unavailable", iteration);
        case ToolGateMemoryFailure::verification:
            // The gate path gives a fixed text here, while the other path passes on the reader's
            // own message.
            return gate_path ? tool_gate_refuse(call, "failed", "invalid_canonical_memory_result",
                                                "Canonical memory returned an invalid governed projection", iteration)
                             : tool_gate_refuse(call, "failed", "memory_contract_violation", read.message, iteration);
        // The one failure that becomes a Result error instead of a refusal of this call. In a
        // concurrent batch it ends the whole batch.
        case ToolGateMemoryFailure::encoding: return fail(read.message);
        case ToolGateMemoryFailure::none: break;
    }
    QuarnToolOutcome outcome;
    outcome.call = call;
    outcome.status = "completed";
    outcome.proof = gate_path ? "Quarn read canonical ORVEL Node memory" : "Quarn read canonical ORVEL memory";
    outcome.result = std::move(read.result);
    outcome.output = std::move(read.output);
    // The hash is computed from the arguments exactly as staging computes it, so equal arguments
    // give equal hashes in both receipts.
    nlohmann::json receipt = {{"toolId", "memory.read"},
                              {"phase", iteration},
                              {"iteration", iteration},
                              {"argumentHash", sha256_hex_of_json_value(call.arguments)},
                              {"outcome", "completed"},
                              {"recordCount", read.record_count},
                              {"canonicalReceipt", std::move(read.canonical_receipt)}};
    if (gate_path) {
        receipt["agentId"] = read.agent_id;
        receipt["omittedMemoryIds"] = std::move(read.omitted_memory_ids);
    }
    outcome.receipt = std::move(receipt);
    return QuarnToolCallResult{std::move(outcome), std::nullopt};
}

// Does not look at the tool's source or permission; the caller must have settled that. A missing
// environment, a missing executor and an executor error each turn into a refusal, never into an
// exception-like error for the run.
QuarnToolCallResult tool_gate_builtin(const QuarnToolServices& tools, const std::optional<QuarnToolContext>& environment,
                                      const quarn::ProviderToolCall& call, std::uint64_t iteration) {
    if (!environment)
        return tool_gate_refuse(call, "failed", "tool_environment_unavailable",
                                "Quarn workspace tool environment is unavailable", iteration);
    if (!tools.execute_builtin)
        return tool_gate_refuse(call, "failed", "tool_execution_failed",
                                "No receipt-producing built-in executor is registered for " + call.name, iteration);
    auto executed = tools.execute_builtin(*environment, call.name, call.arguments);
    if (!executed) return tool_gate_refuse(call, "failed", "tool_execution_failed", executed.error(), iteration);
    QuarnToolOutcome outcome;
    outcome.call = call;
    outcome.status = "completed";
    outcome.proof = std::move(executed->summary);
    outcome.result = std::move(executed->result);
    outcome.output = std::move(executed->output);
    // The executor supplies the receipt details; the iteration is added here because the executor
    // is not told it.
    outcome.receipt = add_receipt_iteration(std::move(executed->receipt_details), iteration);
    return {std::move(outcome), std::nullopt};
}

// Using a skill runs nothing: the call returns the skill's instructions and tool allowlist as its
// output. The enabled flag tested here belongs to the skill, apart from the flags of the
// registered tool and its permission.
QuarnToolCallResult tool_gate_skill(QuarnStore& store, const quarn::ProviderToolCall& call, std::uint64_t iteration) {
    auto skill = resolve_quarn_registry_tool_binding(store, call.name);
    if (!skill) return tool_gate_refuse(call, "failed", "skill_unavailable", skill.error(), iteration);
    if (!skill->enabled)
        return tool_gate_refuse(call, "blocked", "skill_disabled", "The requested Quarn skill is disabled", iteration);
    // The context is optional. Absent or not a string, it stays empty; a string of 2500 scalars is
    // returned as its first 2000.
    std::string context_text;
    if (call.arguments.is_object()) {
        auto found = call.arguments.find("context");
        if (found != call.arguments.end() && found->is_string())
            context_text = std::string(utf8_prefix_scalars(found->get_ref<const std::string&>(),
                                                           kToolGateSkillContextScalars));
    }
    QuarnToolOutcome outcome;
    outcome.call = call;
    outcome.status = "completed";
    outcome.proof = "Quarn loaded a user-authored skill bundle";
    outcome.output = {{"ok", true},
                      {"skillId", skill->skill_id},
                      {"name", skill->name},
                      {"instructions", skill->markdown},
                      {"triggerDescription", skill->trigger_description},
                      {"toolAllowlist", skill->tool_allowlist},
                      {"context", context_text}};
    outcome.result = outcome.output;
    outcome.receipt = {{"toolId", call.name},
                       {"phase", iteration},
                       {"iteration", iteration},
                       {"argumentHash", sha256_hex_of_json_value(call.arguments)},
                       {"outcome", "completed"},
                       {"skillId", skill->skill_id},
                       {"toolAllowlist", skill->tool_allowlist}};
    return {std::move(outcome), std::nullopt};
}

// Builds the preview that approval needs, in one of two ways. With a workspace environment the
// preview builder must exist and succeed, or the call is refused, so no such call is staged
// without its preview. Without an environment the registered preview serves instead.
QuarnToolCallResult tool_gate_stage(const QuarnRunContext& context, const QuarnRegistryTool& tool,
                                    const quarn::ProviderToolCall& call, std::uint64_t iteration) {
    if (!context.tool_environment) {
        // Only memory reads and skills can do without a workspace, so other tools are refused here
        // rather than staged.
        if (call.name != "memory.read" && tool.source != "skill")
            return tool_gate_refuse(call, "failed", "invalid_tool_arguments",
                                    "Quarn cannot stage this tool because its workspace environment is unavailable",
                                    iteration);
        // A missing builder is no obstacle on this path; the preview is then an empty object.
        nlohmann::json preview = context.tools.build_registered_preview
                                     ? context.tools.build_registered_preview(tool, call.arguments)
                                     : nlohmann::json::object();
        return stage_quarn_tool_for_approval(call, tool, preview, iteration);
    }
    if (!context.tools.build_approval_preview)
        return tool_gate_refuse(call, "failed", "invalid_tool_arguments",
                                "Quarn cannot stage this tool because its approval preview is unavailable", iteration);
    auto preview = context.tools.build_approval_preview(*context.tool_environment, tool, call.arguments);
    if (!preview) return tool_gate_refuse(call, "failed", "invalid_tool_arguments", preview.error(), iteration);
    return stage_quarn_tool_for_approval(call, tool, *preview, iteration);
}

}  // namespace

// Runs nothing. The result pairs a "blocked" outcome, which keeps the call and its preview, with a
// "requires_action" run error. For a tool shown as "Write file" the message reads "Write file is
// staged for review. No effect was committed."
QuarnToolCallResult stage_quarn_tool_for_approval(const quarn::ProviderToolCall& call, const QuarnRegistryTool& tool,
                                                  const nlohmann::json& preview, std::uint64_t iteration) {
    const std::string message = tool.display_name + " is staged for review. No effect was committed.";
    const std::string hash = sha256_hex_of_json_value(call.arguments);
    QuarnToolOutcome outcome;
    outcome.call = call;
    outcome.status = "blocked";
    outcome.proof = "Quarn staged a tool preview for user approval";
    outcome.error = message;
    outcome.output = {{"ok", false},
                      {"code", "tool_approval_required"},
                      {"requiresApproval", true},
                      {"message", message},
                      {"argumentHash", hash}};
    outcome.result = outcome.output;
    outcome.receipt = {{"toolId", call.name},
                       {"phase", iteration},
                       {"iteration", iteration},
                       {"code", "tool_approval_required"},
                       {"argumentHash", hash},
                       {"effectCommitted", false}};
    outcome.approval_preview = preview;
    return {std::move(outcome),
            QuarnToolRunError{"requires_action", "tool_approval_required", quarn::redact_secret_values(message)}};
}

// The order of the checks decides which code a call gets when several would apply. Each check
// returns at once, and no tool is run or staged until registry, schema and permission have all
// been passed.
Result<QuarnToolCallResult> process_quarn_tool_call(const QuarnRunContext& context, const QuarnRun& run,
                                                    const quarn::ProviderToolCall& call, std::uint64_t iteration) {
    QuarnStore& store = *context.store;
    // Comes before the registry lookup, so a turn without memory access gets this answer whatever
    // the registry says about the tool.
    if (call.name == "memory.read" && !run.allow_memory_read)
        return tool_gate_refuse(call, "blocked", "memory_read_not_allowed",
                                "Memory read was disabled for this accepted turn", iteration);
    auto tool = read_quarn_registry_tool(store, call.name);
    if (!tool)
        return tool_gate_refuse(call, "failed", "unknown_tool",
                                "Provider requested unregistered tool '" + call.name +
                                    "'. Valid tools: " + tool_gate_valid_tools(store),
                                iteration);
    if (!tool->enabled)
        return tool_gate_refuse(call, "blocked", "tool_disabled", "The registered Quarn tool is disabled", iteration);
    // Checked ahead of staging, so nobody is asked to approve arguments that do not fit the
    // schema.
    if (auto checked = check_tool_arguments_against_schema(tool->parameter_schema, call.arguments); !checked)
        return tool_gate_refuse(call, "failed", "invalid_tool_arguments", checked.error(), iteration);
    // A tool without a permission row is refused; a missing row does not count as consent.
    auto permission = read_quarn_tool_permission(store, call.name);
    if (!permission)
        return tool_gate_refuse(call, "failed", "tool_permission_missing",
                                "The registered Quarn tool has no governed permission row", iteration);
    if (!permission->enabled)
        return tool_gate_refuse(call, "blocked", "tool_permission_denied", "Tool is disabled by default or by the user",
                                iteration);
    if (permission->approval_mode == "deny")
        return tool_gate_refuse(call, "blocked", "tool_permission_denied", "Tool permission is explicitly denied",
                                iteration);
    // The tool's own flag outweighs its permission: even with approval mode "allow" such a call is
    // staged, never run here. A "deny" in the run settings goes further and refuses it without
    // asking.
    if (tool->requires_approval) {
        auto settings = TRY(read_quarn_run_settings(store, run.run_id));
        if (settings.mutating_approval_mode == "deny")
            return tool_gate_refuse(call, "blocked", "mutating_tools_denied",
                                    "Quarn's run settings deny mutating and approval-gated tools", iteration);
        return tool_gate_stage(context, *tool, call, iteration);
    }
    // For tools that do not demand approval themselves, the permission can still ask for it.
    if (permission->approval_mode == "ask") return tool_gate_stage(context, *tool, call, iteration);
    // Matched by name before the sources are compared, so an entry with source "builtin" and this
    // name still reads through the memory service.
    if (call.name == "memory.read") return tool_gate_memory_read(context.tools, call, iteration, true);
    if (tool->source == "skill") return tool_gate_skill(store, call, iteration);
    if (tool->source == "builtin") return tool_gate_builtin(context.tools, context.tool_environment, call, iteration);
    // Tools from other sources can be registered and even staged, but a direct call ends here.
    return tool_gate_refuse(call, "failed", "external_tool_unavailable",
                            "Registered external tool has no live receipt-producing adapter", iteration);
}

// Leaves out the registry, schema, permission and approval checks, so the caller must have them
// behind it. The memory right of the run is tested again because is_concurrent_read_call does not
// look at the run.
Result<QuarnToolCallResult> execute_quarn_tool_call(const QuarnToolServices& tools,
                                                    const std::optional<QuarnToolContext>& environment,
                                                    const QuarnRun& run, const quarn::ProviderToolCall& call,
                                                    std::uint64_t iteration) {
    if (call.name != "memory.read") return tool_gate_builtin(tools, environment, call, iteration);
    if (!run.allow_memory_read)
        return tool_gate_refuse(call, "blocked", "memory_read_not_allowed",
                                "Memory read was disabled for this accepted turn", iteration);
    return tool_gate_memory_read(tools, call, iteration, false);
}

// All conditions must hold together. A low-risk built-in with another capability is turned down,
// and so is a file reader that requires approval.
bool is_low_risk_builtin_read_tool(const QuarnRegistryTool& tool) {
    return tool.source == "builtin" && tool.risk == "low" && !tool.requires_approval &&
           (tool.capability == "filesystem.read" || tool.capability == "filesystem.list" ||
            tool.capability == "memory.read");
}

// Repeats the gate's registry, schema and permission checks without giving a reason; false means
// only that the call does not belong in a concurrent batch. Here the mode must be exactly "allow",
// so a tool set to "ask" cannot slip past its approval.
bool is_concurrent_read_call(QuarnStore& store, const quarn::ProviderToolCall& call) {
    auto tool = read_quarn_registry_tool(store, call.name);
    if (!tool || !tool->enabled || !is_low_risk_builtin_read_tool(*tool)) return false;
    if (!check_tool_arguments_against_schema(tool->parameter_schema, call.arguments)) return false;
    auto permission = read_quarn_tool_permission(store, call.name);
    return permission && permission->enabled && permission->approval_mode == "allow";
}

// Runs the calls in chunks and waits for each chunk before the next starts. Results keep the order
// of the calls, whichever worker ends first. Seven calls with a concurrency of 3 run as 0 to 2, 3
// to 5, and 6 alone.
Result<std::vector<QuarnToolCallResult>> run_concurrent_read_batch(const QuarnRunContext& context, const QuarnRun& run,
                                                                   const std::vector<quarn::ProviderToolCall>& calls,
                                                                   std::uint64_t iteration, std::int64_t concurrency) {
    // Zero or a negative setting becomes 1; a chunk of 0 would keep start from advancing.
    const std::size_t chunk = static_cast<std::size_t>(std::max<std::int64_t>(concurrency, 1));
    std::vector<QuarnToolCallResult> results;
    results.reserve(calls.size());
    for (std::size_t start = 0; start < calls.size(); start += chunk) {
        const std::size_t end = std::min(calls.size(), start + chunk);
        // One slot per worker, sized before any thread starts. Each worker writes its own slot and
        // the vector never grows meanwhile, so no lock is needed.
        std::vector<std::optional<Result<QuarnToolCallResult>>> slots(end - start);
        {
            // A jthread joins when destroyed. This inner block ends before the slots are read, and
            // the slots are declared outside it so that they outlive the workers.
            std::vector<std::jthread> workers;
            workers.reserve(end - start);
            for (std::size_t i = start; i < end; ++i) {
                // The index is copied because the loop changes it while workers run. The other
                // captures are references, which hold since the workers are joined within this
                // function.
                workers.emplace_back([&, i] {
                    // An exception leaving a thread's function would end the whole process through
                    // std::terminate.
                    try {
                        slots[i - start] =
                            execute_quarn_tool_call(context.tools, context.tool_environment, run, calls[i], iteration);
                    } catch (...) {
                        slots[i - start].reset();  // reported below as a stopped worker
                    }
                });
            }
        }  // the chunk ends when every worker has ended
        for (std::size_t i = start; i < end; ++i) {
            auto& slot = slots[i - start];
            // An empty slot costs only its own call, which gets a failure in its place so that
            // results still line up with calls. A Result error instead ends the batch and drops
            // the results gathered so far.
            if (!slot)
                results.push_back(build_tool_failure(calls[i], "failed", "failed", "tool_worker_failed",
                                                     "A concurrent read worker stopped unexpectedly", iteration));
            else if (!*slot)
                return fail(std::move(*slot).error());
            else
                results.push_back(std::move(**slot));
        }
    }
    return results;
}

}  // namespace orvel

