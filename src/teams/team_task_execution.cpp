/*
 * Carries one delegated task from its running transition to its final state and reports each step
 * as an event. The order of the steps is fixed in one function that sees only callbacks; the
 * dispatched variant binds those callbacks to the stored state and the emitter, then releases the
 * live entry. A separate path runs a task through a blocking worker after a consent check and
 * makes no delegation transition itself.
 */
#include "teams/team_task_execution.h"

#include "core/json_record_writer.h"
#include "teams/dispatch_authorities.h"
#include "teams/host_dispatch_consent.h"
#include "teams/live_team_tasks.h"

namespace orvel {

namespace {

// The event of the last step; an outcome entry the ledger could not take is told
// in the event's copy of the state only.
void report_finished(const DelegationWorkerSteps& steps, const TeamTaskExecutionRequest& request,
                     std::string_view state_word, FinishedDelegation finished, std::string_view ledger_failure) {
    if (!finished.ledger_error) return steps.emit_progress(state_word, finished.stored, std::nullopt);
    for (auto& team : finished.stored.teams)
        if (team.team_id == request.team_id) team.execution.detail = std::string(ledger_failure) + *finished.ledger_error;
    steps.emit_progress(state_word, finished.stored, finished.ledger_error);
}

// Turns an exception from the runner into an ordinary error, so the caller still reaches its
// finish step and the delegation becomes blocked.
Result<TeamAgentSnapshot> run_guarded(const TeamTaskRunner& run, const TeamTaskExecutionRequest& request) {
    try {
        return run(request);
    } catch (...) {
        return fail(std::string(kTeamsWorkerStopped));
    }
}

}  // namespace

Result<std::string> delegation_progress_payload(const TeamTaskExecutionRequest& request, std::string_view state_word,
                                                const TeamsState& state, const std::optional<std::string>& ledger_error) {
    // The authorities go onto a copy, leaving the caller's state as it was. The encoded document
    // is already JSON and is therefore inserted raw below.
    const auto document = TRY(encode_teams_state(attach_dispatch_authorities(state)));
    return JsonRecordWriter()
        .reserve(document.size() + 1024)
        .text("teamId", request.team_id)
        .text("agentId", request.agent_id)
        .text("taskId", request.task_id)
        .text("state", state_word)
        .raw("teamsState", document)
        .optional_text("ledgerError", ledger_error)
        .finish();
}

Result<TeamAgentSnapshot> execute_team_task(const WorkspaceSetUp& set_up, const TeamTaskExecutionRequest& request,
                                            const BlockingWorker& blocking, const TeamTaskRunner& run) {
    // Preset to a failure, so the task can run only after the check has assigned a success.
    Status consent = fail(std::string(kTeamsWorkerStopped));
    if (!blocking([&] { consent = require_host_dispatch_consent(set_up, request); }))
        return fail(std::string(kTeamsWorkerStopped));
    TRY(std::move(consent));
    Result<TeamAgentSnapshot> snapshot = fail(std::string(kTeamsWorkerStopped));
    if (!blocking([&] { snapshot = run(request); })) return fail(std::string(kTeamsWorkerStopped));
    return snapshot;
}

void run_delegated_team_task(const TeamTaskExecutionRequest& request, const DelegationWorkerSteps& steps) {
    // When this transition fails the task is never run and no event is sent.
    auto running = steps.start_running();
    if (!running) return;
    steps.emit_progress("running", *running, std::nullopt);

    auto snapshot = run_guarded(steps.run, request);
    if (!snapshot) {
        auto blocked = steps.finish("blocked", std::nullopt, snapshot.error(), "FAILED");
        if (!blocked) return;
        return report_finished(steps, request, "blocked", std::move(*blocked),
                               "Work failed, and its outcome ledger entry could not be saved: ");
    }
    const auto& status = snapshot->summary.status;
    // A returned snapshot ends the delegation as "done" whatever its status says; the outcome
    // carries the difference. No status gives UNKNOWN, a done status SUCCEEDED, and any other
    // status FAILED.
    const std::string outcome = !status ? "UNKNOWN" : *status == RuntimeSnapshotStatus::done ? "SUCCEEDED" : "FAILED";
    auto done = steps.finish("done", *snapshot, std::nullopt, outcome);
    if (!done) return;
    report_finished(steps, request, "done", std::move(*done),
                    "Work completed, but its outcome ledger entry could not be saved: ");
}

void run_dispatched_team_task(const WorkspaceSetUp& set_up, const std::string& account_ref,
                              TeamTaskExecutionRequest request, const TeamsEventEmitter& emit, const TeamTaskRunner& run) {
    // All four fields must equal those registered at dispatch, because the release erases by full
    // comparison.
    const LiveTeamTask live{account_ref, request.team_id, request.agent_id, request.task_id};
    // The callbacks capture by reference, which holds because the steps are used only within this
    // call.
    const DelegationWorkerSteps steps{
        .start_running =
            [&] {
                return transition_team_delegation(set_up, request.team_id, request.agent_id, request.task_id,
                                                  "running", std::nullopt, std::nullopt);
            },
        .run = run,
        .finish =
            [&](const std::string& new_state, const std::optional<TeamAgentSnapshot>& snapshot,
                const std::optional<std::string>& blocked_reason, const std::string& outcome) {
                return finish_team_delegation(set_up, request, new_state, snapshot, blocked_reason, outcome);
            },
        .emit_progress =
            [&](std::string_view state_word, const TeamsState& state, const std::optional<std::string>& ledger_error) {
                auto payload = delegation_progress_payload(request, state_word, state, ledger_error);
                // A payload that cannot be encoded, or an empty emitter, drops the event without
                // stopping the work.
                if (payload && emit) emit(kDelegationProgressEvent, std::move(*payload));
            },
    };
    // An exception leaving a thread's function would end the whole process, and would also skip
    // the release below.
    try {
        run_delegated_team_task(request, steps);
    } catch (...) {
        // Whatever went wrong, the task is no longer live, so the next read blocks it.
    }
    // Comes after the final transition: released earlier, a task still stored as running would
    // look cut off to a read in between.
    release_live_team_task(live);
}

}  // namespace orvel
