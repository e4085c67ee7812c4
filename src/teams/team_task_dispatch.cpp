/*
 * Takes a batch from request to running workers. Inside one state operation it loads the document,
 * checks consent, marks the delegations, registers the tasks as live and stores the result; only
 * after a successful store does it start one detached thread per task. A single refused request
 * refuses the whole batch, and each worker later releases its own live entry.
 */
#include "teams/team_task_dispatch.h"

#include <algorithm>
#include <set>
#include <thread>

#include "core/text.h"
#include "core/time.h"
#include "teams/delegation_transitions.h"
#include "teams/dispatch_authorities.h"
#include "teams/host_dispatch_consent.h"
#include "teams/live_team_tasks.h"
#include "teams/teams_state_store.h"

namespace orvel {

namespace {

std::string assigned_detail(std::size_t busy) {
    return std::to_string(busy) + " delegated task" + (busy == 1 ? " is" : "s are") +
           " assigned. A verified snapshot will confirm whether the adapter completed the work.";
}

// Edits the state in place and may fail partway through; the caller then returns before storing,
// so no half-assigned batch is saved.
Status assign_batch(TeamsState& state, const std::vector<TeamTaskExecutionRequest>& requests) {
    const auto now = now_rfc3339_utc_millis();
    for (const auto& request : requests) {
        const auto team = std::ranges::find(state.teams, request.team_id, &TeamRecord::team_id);
        if (team == state.teams.end()) return fail("The selected team no longer exists.");
        const auto delegation = std::ranges::find(team->delegations, request.agent_id, &TeamDelegation::agent_id);
        if (delegation == team->delegations.end()) return fail("The selected Teams seat no longer has that task.");
        if (is_busy_delegation(*delegation)) return fail("A selected Teams seat is already busy.");
        delegation->task_id = request.task_id;
        delegation->title = std::string(trim_unicode_whitespace(request.instruction));
        delegation->state = "assigned";
        delegation->assigned_at = now;
        // The delegation is reused from the seat's previous task, whose times and blocked reason
        // would otherwise show on the new one.
        delegation->started_at.reset();
        delegation->finished_at.reset();
        delegation->blocked_reason.reset();
        team->updated_at = now;
    }
    // Covers teams outside the batch too; a team with no busy delegation keeps the detail it had.
    for (auto& team : state.teams)
        if (const auto busy = static_cast<std::size_t>(std::ranges::count_if(team.delegations.items(), is_busy_delegation)); busy > 0)
            team.execution.detail = assigned_detail(busy);
    return {};
}

}  // namespace

Result<TeamsState> dispatch_team_tasks(const WorkspaceSetUp& set_up, const std::vector<TeamTaskExecutionRequest>& requests,
                                       TeamsEventEmitter emit, TeamTaskRunner run) {
    // The upper limit also bounds the threads one call can start, as each request gets its own.
    if (requests.empty() || requests.size() > 64) return fail("Choose between 1 and 64 ready Teams seats to delegate.");
    // A seat is the pair of team and agent, so the same agent id in two teams counts as two seats.
    std::set<std::pair<std::string, std::string>> seats;
    for (const auto& request : requests)
        if (!seats.emplace(request.team_id, request.agent_id).second)
            return fail("Each seat can receive only one task in a delegation batch.");

    std::string account_ref;
    std::vector<LiveTeamTask> registered;
    auto stored = run_teams_state_operation(
        set_up, [&](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
            account_ref = authority.active_account_ref;
            auto state = TRY(load_teams_state(database, account_ref));
            if (auto consent = build_dispatch_consent_text(state, requests)) return fail(std::move(*consent));
            TRY(assign_batch(state, requests));
            // Live before stored, so a read in between does not take them for cut-off work.
            for (const auto& request : requests) {
                registered.push_back({account_ref, request.team_id, request.agent_id, request.task_id});
                register_live_team_task(registered.back());
            }
            return store_teams_state(database, account_ref, state);
        });
    // A failure before registration leaves the list empty and nothing to undo. After it, entries
    // left behind would pass for running work that no thread will ever release.
    if (!stored) {
        for (const auto& task : registered) release_live_team_task(task);
        return stored;
    }
    // The threads outlive this call, so they share ownership of both callbacks and copy everything
    // else. Several workers may call them at the same time.
    auto shared_emit = std::make_shared<const TeamsEventEmitter>(std::move(emit));
    auto shared_run = std::make_shared<const TeamTaskRunner>(std::move(run));
    for (const auto& request : requests)
        std::thread([set_up, account_ref, request, shared_emit, shared_run] {
            run_dispatched_team_task(set_up, account_ref, request, *shared_emit, *shared_run);
        }).detach();
    return attach_dispatch_authorities(std::move(*stored));
}

}  // namespace orvel
