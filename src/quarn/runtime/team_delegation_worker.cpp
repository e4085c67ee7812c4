#include "quarn/runtime/team_delegation_worker.h"

namespace orvel {

namespace {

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
    if (services.emit_progress) services.emit_progress(ids, state, document, message);
}

}  // namespace

void run_delegated_team_task(TeamDelegationJob job) {
    // The job record and its share of the dispatch context go when this returns.
    if (!job.dispatch) return;
    const TeamDelegationServices& services = *job.dispatch;
    auto running = services.update_task_status(job.ids, "running", std::nullopt, std::nullopt);
    if (!running) return;
    team_delegation_publish(services, job.ids, "running", *running, std::nullopt);

    auto work = services.run_task_runtime(job.request);
    if (!work) {
        auto blocked = services.update_task_status(job.ids, "blocked", std::nullopt, work.error());
        if (!blocked) return;
        auto recorded = services.record_outcome(job.ids, "FAILED", std::nullopt, work.error());
        if (recorded) {
            team_delegation_publish(services, job.ids, "blocked", *recorded, std::nullopt);
            return;
        }
        team_delegation_set_detail(*blocked, job.ids.team_id,
                                   "Work failed, and its outcome ledger entry could not be saved: " + recorded.error());
        team_delegation_publish(services, job.ids, "blocked", *blocked, recorded.error());
        return;
    }
    auto done = services.update_task_status(job.ids, "done", *work, std::nullopt);
    if (!done) return;
    const std::string outcome = !work->status ? "UNKNOWN" : *work->status == "done" ? "SUCCEEDED"
                                                         : *work->status == "failed" ? "FAILED"
                                                                                     : "UNKNOWN";
    auto recorded = services.record_outcome(job.ids, outcome, *work, std::nullopt);
    if (recorded) {
        team_delegation_publish(services, job.ids, "done", *recorded, std::nullopt);
        return;
    }
    team_delegation_set_detail(*done, job.ids.team_id,
                               "Work completed, but its outcome ledger entry could not be saved: " + recorded.error());
    team_delegation_publish(services, job.ids, "done", *done, recorded.error());
}

}  // namespace orvel
