/*
 * Carries a decision on a staged tool call from the stored approval to its end. A locked phase
 * checks that the approval is pending, claims it when approving, and hands the store on; the rest
 * runs without that lock and so proves the account again at each point that matters. An approval
 * then moves through preparation, effect, recording and the resumed run, and the claim is given
 * back only if the effect never started. The worker turns the final result into events, while the
 * caller that started it gets the run as it stood before the effect.
 */
#include "quarn/commands/quarn_approval_commands.h"

#include <optional>
#include <utility>

#include "core/process_exit.h"
#include "core/text.h"
#include "core/worker_threads.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_mcp_commands.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/runtime/quarn_run_executor.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_tool_calls.h"
#include "quarn/store/quarn_transaction.h"
#include "quarn/tools/quarn_approval_preview.h"
#include "quarn/tools/quarn_spoken_approval.h"

namespace orvel::quarn {

namespace {

// The worker compares errors with this text by value, so wrapping or rewording it on the way up
// would make a late decision fail a run that belongs to another one.
constexpr std::string_view kApprovalNoLongerPending = "Quarn tool approval is no longer pending";
constexpr std::string_view kApprovalAlreadyResolving = "Quarn tool approval is already being resolved";

// What leaves the locked phase of a decision.
struct QuarnApprovalPhase {
    // The account the locked phase ran under; later steps compare the current one with it.
    AccountAuthority authority;
    QuarnToolApproval approval;
    QuarnToolCallRecord call;
    // Later steps of an approval dereference this and the claim without a check, so neither may be
    // left empty on that path.
    std::optional<QuarnRegistryTool> tool;      // approvals only
    std::optional<QuarnApprovalClaim> claim;    // approvals only
    // Filled last in the locked phase, on both paths: a rejection writes through it too.
    std::optional<QuarnStore> execution_store;
};

// Runs wholly inside one authority frame. The claim is the last step that can fail in the
// operation, so a missing record, a settled approval or a refused spoken approval stops it with
// nothing claimed.
Result<QuarnApprovalPhase> enter_quarn_approval_phase(const QuarnRuntimeContext& context, std::string_view approval_id,
                                                      bool approve, bool spoken) {
    return run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority& authority) -> Result<QuarnApprovalPhase> {
            // Read again even though the command may have looked at it before starting the worker:
            // the approval can be decided in between.
            auto approval = TRY(read_quarn_tool_approval(store, approval_id));
            if (approval.status != "pending") return fail(std::string(kApprovalNoLongerPending));
            if (approve && spoken) TRY(check_quarn_spoken_approval(approval.preview));
            // Must come before the approval is moved into the phase below; after that only
            // phase.approval holds the ids.
            auto call = TRY(read_quarn_tool_call(store, approval.tool_call_id));
            QuarnApprovalPhase phase{authority, std::move(approval), std::move(call), std::nullopt, std::nullopt,
                                     std::nullopt};
            // A rejection needs no registry entry, so a tool that left the registry can still be rejected.
            if (approve) {
                phase.tool = TRY(read_quarn_registry_tool(store, phase.approval.tool_id));
                // Committed before the effect runs: a second approval of the same call stops
                // here, in this process or after any stop of it.
                phase.claim.emplace(TRY(claim_quarn_tool_approval(store, phase.approval.approval_id)));
            }
            // The frame's store goes on to the decision's later steps and the resumed run.
            phase.execution_store.emplace(std::move(store));
            return phase;
        });
}

// Once the effect has run the approval must never run again: it is ended as
// "expired" whatever failed after the effect.
void expire_quarn_approval_after_effect(QuarnStore& store, std::string_view approval_id) {
    (void)run_quarn_transaction(store.connection, [&]() -> Status {
        // The status test makes this do nothing to a row that has already left "pending", so a
        // recorded approval is not turned into an expired one. The owner test keeps it to the
        // store's own account.
        return store.connection.run(
            "UPDATE quarn_tool_approvals SET status = 'expired', resolved_at = ?1 "
            "WHERE owner_account_ref = ?2 AND approval_id = ?3 AND status = 'pending'",
            quarn_timestamp_now(), store.owner_account_ref, approval_id);
    });
}

// Performs the read with the arguments stored on the call and shapes it like any other tool
// outcome. Both failures return before an outcome exists, and the caller then expires the
// approval.
Result<QuarnApprovedToolOutcome> run_approved_memory_read(const QuarnRuntimeContext& context, QuarnStore& store,
                                                          const QuarnToolCallRecord& call) {
    auto port = open_quarn_memory_port(context, store.owner_account_ref);
    if (!port) return fail("Canonical ORVEL Node memory denied or failed: memory is unavailable");
    auto read = read_memory_through_quarn_port(*port, call.arguments);
    if (read.failure != QuarnMemoryReadAttempt::Failure::none) return fail(read.message);
    QuarnApprovedToolOutcome outcome;
    outcome.summary = "Quarn completed an explicitly approved canonical memory read";
    // The names cross here: the read's result becomes the outcome's output, and the read's output
    // becomes provider_result.
    outcome.output = read.result;
    outcome.provider_result = read.output;
    // The proof carries a hash of the arguments and a record count, not the arguments or the
    // records themselves.
    outcome.proof = nlohmann::json{{"toolId", "memory.read"},
                                   {"argumentHash", sha256_hex_of_json_value(call.arguments)},
                                   {"outcome", "completed"},
                                   {"recordCount", read.record_count},
                                   {"canonicalReceipt", read.canonical_receipt},
                                   {"approvalRequired", true}};
    return outcome;
}

// Picks the runner for the effect. The tool id is tested before the registry source, so
// "memory.read" takes the memory path whatever source its entry names; what is neither that nor
// "mcp" runs as a built-in.
Result<QuarnApprovedToolOutcome> run_approved_quarn_tool(const QuarnRuntimeContext& context, QuarnStore& store,
                                                         const QuarnToolContext& environment,
                                                         const QuarnApprovalPhase& phase) {
    if (phase.call.tool_id == "memory.read") return run_approved_memory_read(context, store, phase.call);
    if (phase.tool->source == "mcp") return run_approved_quarn_mcp_tool(context, store, phase.authority, phase.call);
    // The built-in runner also receives the approved preview, the same one that preparation has
    // just matched against a fresh build.
    auto executed = TRY(execute_approved_builtin_quarn_tool(environment, *phase.tool, phase.call.arguments,
                                                            phase.approval.preview));
    // Filled by position: the tool's result goes in ahead of its output, the same crossing as in
    // the memory read.
    return QuarnApprovedToolOutcome{std::move(executed.summary), std::move(executed.result),
                                    std::move(executed.output), std::move(executed.receipt_details)};
}

// Every check the effect waits for; nothing of the effect has run yet.
Result<QuarnToolContext> prepare_approved_quarn_tool(const QuarnRuntimeContext& context, QuarnStore& store,
                                                     const QuarnApprovalPhase& phase) {
    const auto& approval = phase.approval;
    // The registry entry was read during this decision, not when the call was staged, so a tool
    // that has since stopped requiring approval is refused here.
    if (!phase.tool->requires_approval) return fail("Quarn refused approval for a tool that is not review-gated");
    const auto settings = TRY(read_quarn_run_settings(store, approval.run_id));
    auto environment = TRY(resolve_quarn_workspace_root(context.workspace_root));
    // Set before the preview is built, because this one environment serves both the preview and
    // the effect. A setting of 30 gives each a limit of 30 seconds.
    environment.time_limit = std::chrono::seconds(settings.tool_timeout_seconds);
    // Rebuilt from the workspace as it is now and compared whole with the stored preview. If
    // anything the preview shows has changed since staging, the user agreed to something else and
    // the effect must not run.
    const auto fresh = TRY(build_quarn_tool_approval_preview(environment, *phase.tool, phase.call.arguments));
    if (fresh != approval.preview)
        return fail("The staged tool preview changed before approval; review a fresh preview instead");
    // The frame's lock was released when the locked phase ended, so the account may have changed
    // since. This is the last check so that little time passes between it and the effect.
    TRY(confirm_quarn_authority_unchanged(store.connection, phase.authority));
    return environment;
}

// Failures fall into two groups. Before the effect, the claim is released and the approval stays
// open to a new decision; after the effect has begun, the approval is expired, except when the
// process is exiting. A new step that can fail has to be placed in the right group.
Result<QuarnTurnResult> approve_staged_quarn_tool(const QuarnRuntimeContext& context, QuarnApprovalPhase& phase,
                                                  const QuarnRunEventSink& sink) {
    // Refers into the phase, which the caller keeps until the resumed run has returned.
    QuarnStore& store = *phase.execution_store;
    const auto& approval = phase.approval;
    // Said only by the decision that holds the claim: a second approval of the same call stops
    // before it, and says nothing after the run it never owned has finished.
    emit_quarn_run_phase(sink, approval.run_id, "resuming");
    auto environment = prepare_approved_quarn_tool(context, store, phase);
    // An effect is not begun once the quit is asked for.
    if (environment && is_process_exiting()) environment = fail(std::string(kQuarnRunLeftAtExit));
    if (!environment) {
        // The effect never started: the approval may be decided again.
        auto claim = std::move(*phase.claim);
        // Emptied once the claim is moved out, so the phase doesn't go on holding a moved-from
        // claim.
        phase.claim.reset();
        (void)release_quarn_tool_approval_claim(store, std::move(claim));
        return fail(environment.error());
    }

    QuarnRunEvent call_event;
    call_event.kind = QuarnRunEvent::Kind::tool_call;
    call_event.run_id = approval.run_id;
    call_event.name = phase.call.tool_id;
    call_event.args_preview = build_json_value_preview(phase.call.arguments);
    emit_quarn_run_event(sink, call_event);

    // Kept as a Result instead of unwrapped with TRY: an early return here would skip the expiry
    // below.
    const auto outcome = run_approved_quarn_tool(context, store, *environment, phase);
    // An effect the quit cut short keeps its claim: the next start's recovery ends
    // the run as interrupted during it, as after any stop of the process.
    if (!outcome && is_process_exiting()) return fail(std::string(kQuarnRunLeftAtExit));
    if (!outcome) {
        // A failed effect may still have done part of its work.
        expire_quarn_approval_after_effect(store, approval.approval_id);
        return fail(outcome.error());
    }
    // The lambda catches the early returns of TRY, so a changed account and a failed write both
    // arrive in `recorded`. Without it the first would leave this function with the approval still
    // pending after its effect.
    auto recorded = [&]() -> Result<QuarnRun> {
        TRY(confirm_quarn_authority_unchanged(store.connection, phase.authority));
        return approve_quarn_tool_approval(store, approval.approval_id, *outcome);
    }();
    // The effect is done but has no record. Leaving the approval pending would invite a second run
    // of it, so it is expired and the run isn't resumed.
    if (!recorded) {
        expire_quarn_approval_after_effect(store, approval.approval_id);
        return fail(recorded.error());
    }
    // Let go only now that the approval is recorded.
    phase.claim.reset();
    // Sent after the record is stored, so a listener isn't told of a result that was then refused.
    emit_quarn_run_event(sink, quarn_run_text_event(QuarnRunEvent::Kind::tool_result, approval.run_id,
                                                    build_redacted_text_preview(outcome->summary)));
    // Continues the run on this same thread and store, so the call returns only when that
    // execution does.
    auto resumed =
        TRY(execute_accepted_quarn_run(context, store, *recorded, &phase.authority, sink, quarn_resume_gate_texts()));
    TRY(confirm_quarn_authority_unchanged(store.connection, phase.authority));
    return resumed;
}

// Has no caller to return to, so every ending becomes an event, a stored failure or a deliberate
// silence. The quiet endings are tested first; whatever is left marks the run failed and then
// reports it.
void run_quarn_approval_worker(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                               const std::string& run_id, const QuarnToolApprovalDecisionInput& input) {
    // Named so that it lasts until the worker returns; an unnamed temporary would end on this
    // line.
    const QuarnLiveRunRegistration live(run_id);
    auto result = apply_quarn_tool_approval(context, input, sink);
    if (result) {
        // Some statuses may have no finished event, in which case nothing is sent.
        if (auto event = build_quarn_run_finished_event(run_id, result->run.status))
            emit_quarn_run_event(sink, *event);
        return;
    }
    // Another decision of the same approval owns the run; this one only stops.
    if (result.error() == kApprovalAlreadyResolving || result.error() == kApprovalNoLongerPending) return;
    // Left at the quit, as the process leaves it, for the next start's recovery.
    if (result.error() == kQuarnRunLeftAtExit) return;
    (void)fail_quarn_run_after_approval_worker_error(context, run_id, result.error());
    // Secrets are redacted before the text is cut: a cut through the middle of one could leave a
    // piece that redaction no longer recognizes.
    emit_quarn_run_event(sink, quarn_run_text_event(QuarnRunEvent::Kind::run_error, run_id,
                                                    truncate_preview_text(redact_secret_values(result.error()))));
}

}  // namespace

// Runs the decision to its end on the calling thread. For an approval that includes the effect and
// the resumed run; a rejection leaves the sink untouched.
Result<QuarnTurnResult> apply_quarn_tool_approval(const QuarnRuntimeContext& context,
                                                  const QuarnToolApprovalDecisionInput& input,
                                                  const QuarnRunEventSink& sink) {
    // An id of nothing but whitespace is refused here, before any lock is taken.
    const std::string approval_id(trim_unicode_whitespace(input.approval_id));
    if (approval_id.empty()) return fail("Choose a pending Quarn tool approval");
    auto phase = TRY(enter_quarn_approval_phase(context, approval_id, input.approve, input.spoken));
    if (!input.approve) {
        auto rejected = TRY(reject_quarn_tool_approval(*phase.execution_store, approval_id));
        // The rejection was written after the frame had closed, so the account is proved again
        // before the answer goes out. A failure here hides the answer but doesn't undo the write.
        TRY(confirm_quarn_authority_unchanged(phase.execution_store->connection, phase.authority));
        return rejected;
    }
    return approve_staged_quarn_tool(context, phase, sink);
}

// Answers a rejection with its final state. For an approval it checks what it can at once, starts
// the worker and returns; the outcome then reaches the user through the sink.
Result<QuarnTurnResult> resolve_quarn_tool_approval(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                                                    const QuarnToolApprovalDecisionInput& input) {
    if (!input.approve) {
        // The empty sink is enough because the rejection path emits nothing; the finished event is
        // sent just below, once the result is known.
        auto rejected = TRY(apply_quarn_tool_approval(context, input, {}));
        if (auto event = build_quarn_run_finished_event(rejected.run.run_id, rejected.run.status))
            emit_quarn_run_event(sink, *event);
        return rejected;
    }
    const std::string approval_id(trim_unicode_whitespace(input.approval_id));
    // A look without a claim: it gives the caller an immediate refusal and the run to show. Two
    // approvals can both pass it, and the claim in the worker's own locked phase decides between
    // them.
    auto current = TRY(run_under_quarn_authority(
        context, [&approval_id, &input](QuarnStore& store, const AccountAuthority&) -> Result<QuarnTurnResult> {
            const auto approval = TRY(read_quarn_tool_approval(store, approval_id));
            if (approval.status != "pending") return fail(std::string(kApprovalNoLongerPending));
            // Refused here, before any worker: the call stays staged for the on-screen gate.
            if (input.spoken) TRY(check_quarn_spoken_approval(approval.preview));
            return read_quarn_run_latest_assistant_message(store, approval.run_id);
        }));
    const std::string run_id = current.run.run_id;
    // Everything is captured by copy, since the worker outlives this call and the references
    // passed to it.
    auto started = spawn_named_thread(quarn_worker_thread_name("quarn-approval-", run_id),
                                      [sink, context, run_id, input] {
                                          run_quarn_approval_worker(sink, context, run_id, input);
                                      });
    // Nothing has been claimed at this point, so the approval is still pending and can be decided
    // again.
    if (!started) return fail("Unable to start Quarn approval worker: " + started.error());
    return current;
}

// The whole update runs inside one authority frame, so the lock is held from reading the account
// to the closing check.
Result<QuarnToolPermission> set_quarn_tool_permission(const QuarnRuntimeContext& context,
                                                      const QuarnToolPermissionUpdate& update) {
    return run_under_quarn_authority(context, [&update](QuarnStore& store, const AccountAuthority&) {
        return update_quarn_tool_permission(store, update);
    });
}

}  // namespace orvel::quarn
