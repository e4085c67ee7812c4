/*
 * Drives one delegated task from "running" to "done" or "blocked" through the callables of its
 * dispatch. Each status update returns a Teams document, which is what gets published, so an event
 * goes out only after its state was stored. If a status update fails, the job ends there without a
 * further event. The two endings share one path that records the outcome and then publishes.
 */
#include "quarn/runtime/team_delegation_worker.h"

namespace orvel {

namespace {

// Edits the document in memory only, and does nothing when it has no `teams` list. The loop does
// not stop at the first match, so every entry carrying the id gets the detail.
void team_delegation_set_detail(TeamsStateDocument& state, const std::string& team_id, const std::string& detail) {
    if (!state.is_object() || !state.contains("teams") || !state["teams"].is_array()) return;
    for (auto& team : state["teams"]) {
        if (!team.is_object() || team.value("teamId", std::string()) != team_id) continue;
        if (!team.contains("execution") || !team["execution"].is_object()) team["execution"] = nlohmann::json::object();
        team["execution"]["detail"] = detail;
    }
}

void team_delegation_publish(const TeamDelegationServices& services, const TeamTaskIds& ids, const std::string& state,
                             const TeamsStateDocument& document, const std::optional<std::string>& message) {
    // Only this callable may be left empty; the other three are called without a test and must be
    // set.
    if (services.emit_progress) services.emit_progress(ids, state, document, message);
}

// Records the outcome; a ledger failure is told only in the published state.
void team_delegation_record(const TeamDelegationServices& services, const TeamTaskIds& ids, const std::string& state,
                            TeamsStateDocument updated, const std::string& outcome,
                            const std::optional<TeamWorkResult>& work, const std::optional<std::string>& error,
                            const std::string& ledger_failure) {
    // On success the document returned by the ledger call is published instead of `updated`, which
    // serves only as the fallback that carries the failure detail.
    auto recorded = services.record_outcome(ids, outcome, work, error);
    if (recorded) {
        team_delegation_publish(services, ids, state, *recorded, std::nullopt);
        return;
    }
    team_delegation_set_detail(updated, ids.team_id, ledger_failure + recorded.error());
    team_delegation_publish(services, ids, state, updated, recorded.error());
}

}  // namespace

void run_delegated_team_task(TeamDelegationJob job) {
    // The job record and its share of the dispatch context go when this returns.
    if (!job.dispatch) return;
    const TeamDelegationServices& services = *job.dispatch;
    auto running = services.update_task_status(job.ids, "running", std::nullopt, std::nullopt);
    if (!running) return;
    // Published before the work starts, so listeners see the task running while the runtime call
    // is in progress.
    team_delegation_publish(services, job.ids, "running", *running, std::nullopt);

    auto work = services.run_task_runtime(job.request);
    if (!work) {
        auto blocked = services.update_task_status(job.ids, "blocked", std::nullopt, work.error());
        if (!blocked) return;
        team_delegation_record(services, job.ids, "blocked", std::move(*blocked), "FAILED", std::nullopt, work.error(),
                               "Work failed, and its outcome ledger entry could not be saved: ");
        return;
    }
    auto done = services.update_task_status(job.ids, "done", *work, std::nullopt);
    if (!done) return;
    // State and outcome are separate: "done" means the runtime returned a result, not that the
    // work succeeded. A result with status "failed" is published as "done" and recorded as
    // "FAILED"; an absent or unfamiliar status is recorded as "UNKNOWN".
    const std::string outcome = !work->status ? "UNKNOWN" : *work->status == "done" ? "SUCCEEDED"
                                                         : *work->status == "failed" ? "FAILED"
                                                                                     : "UNKNOWN";
    team_delegation_record(services, job.ids, "done", std::move(*done), outcome, *work, std::nullopt,
                           "Work completed, but its outcome ledger entry could not be saved: ");
}

}  // namespace orvel
