#include "teams/team_task_execution.h"

#include <algorithm>

#include "core/json_record_writer.h"
#include "teams/delegation_transitions.h"
#include "teams/dispatch_authorities.h"
#include "teams/live_team_tasks.h"
#include "teams/team_task_run.h"

namespace orvel {

namespace {

void emit_delegation_progress(const TeamsEventEmitter& emit, const TeamTaskExecutionRequest& request,
                              std::string_view state_word, const TeamsState& state,
                              const std::optional<std::string>& ledger_error) {
    auto payload = delegation_progress_payload(request, state_word, state, ledger_error);
    if (payload && emit) emit(kDelegationProgressEvent, std::move(*payload));
}

// The outcome, and the event; a ledger that could not take it is told in the
// event's copy of the state only.
void record_and_report(const WorkspaceSetUp& set_up, const TeamsEventEmitter& emit,
                       const TeamTaskExecutionRequest& request, std::string_view state_word, TeamsState transitioned,
                       const std::string& outcome, const std::optional<TeamAgentSnapshot>& snapshot,
                       const std::optional<std::string>& blocked_reason, std::string_view ledger_failure) {
    auto recorded = record_delegation_outcome(set_up, request, outcome, snapshot, blocked_reason);
    if (recorded) return emit_delegation_progress(emit, request, state_word, *recorded, std::nullopt);
    for (auto& team : transitioned.teams)
        if (team.team_id == request.team_id) team.execution.detail = std::string(ledger_failure) + recorded.error();
    emit_delegation_progress(emit, request, state_word, transitioned, recorded.error());
}

void run_task_steps(const WorkspaceSetUp& set_up, const TeamTaskExecutionRequest& request,
                    const TeamsEventEmitter& emit) {
    auto running = transition_team_delegation(set_up, request.team_id, request.agent_id, request.task_id, "running",
                                              std::nullopt, std::nullopt);
    if (!running) return;
    emit_delegation_progress(emit, request, "running", *running, std::nullopt);

    auto snapshot = run_team_task_runtime(request);
    if (!snapshot) {
        auto blocked = transition_team_delegation(set_up, request.team_id, request.agent_id, request.task_id,
                                                  "blocked", std::nullopt, snapshot.error());
        if (!blocked) return;
        return record_and_report(set_up, emit, request, "blocked", std::move(*blocked), "FAILED", std::nullopt,
                                 snapshot.error(), "Work failed, and its outcome ledger entry could not be saved: ");
    }
    auto done = transition_team_delegation(set_up, request.team_id, request.agent_id, request.task_id, "done",
                                           *snapshot, std::nullopt);
    if (!done) return;
    const auto& status = snapshot->summary.status;
    const std::string outcome = !status ? "UNKNOWN" : *status == RuntimeSnapshotStatus::done ? "SUCCEEDED" : "FAILED";
    record_and_report(set_up, emit, request, "done", std::move(*done), outcome, *snapshot, std::nullopt,
                      "Work completed, but its outcome ledger entry could not be saved: ");
}

}  // namespace

Result<std::string> delegation_progress_payload(const TeamTaskExecutionRequest& request, std::string_view state_word,
                                                const TeamsState& state, const std::optional<std::string>& ledger_error) {
    const auto document = TRY(encode_teams_state(attach_dispatch_authorities(state)));
    return JsonRecordWriter()
        .text("teamId", request.team_id)
        .text("agentId", request.agent_id)
        .text("taskId", request.task_id)
        .text("state", state_word)
        .raw("teamsState", document)
        .optional_text("ledgerError", ledger_error)
        .finish();
}

void run_dispatched_team_task(const WorkspaceSetUp& set_up, const std::string& account_ref,
                              TeamTaskExecutionRequest request, const TeamsEventEmitter& emit) {
    const LiveTeamTask live{account_ref, request.team_id, request.agent_id, request.task_id};
    try {
        run_task_steps(set_up, request, emit);
    } catch (...) {
        // Whatever went wrong, the task is no longer live, so the next read blocks it.
    }
    release_live_team_task(live);
}

}  // namespace orvel
