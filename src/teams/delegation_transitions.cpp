#include "teams/delegation_transitions.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/ids.h"
#include "core/time.h"
#include "teams/teams_state_store.h"

namespace orvel {

namespace {

constexpr std::size_t kMostSnapshotsPerTeam = 200;
constexpr int kBusyAttempts = 4;
constexpr std::chrono::milliseconds kBusyPause{250};

bool is_busy_database(const std::string& error) {
    return error.find("database is locked") != std::string::npos || error.find("database is busy") != std::string::npos;
}

}  // namespace

bool is_busy_delegation(const TeamDelegation& delegation) {
    return delegation.state == "running" || delegation.state == "assigned";
}

std::string delegation_execution_detail(std::size_t active, const std::string& new_state) {
    if (active > 0)
        return std::to_string(active) + " delegated task" + (active == 1 ? " is" : "s are") +
               " active. Each selected seat runs independently.";
    if (new_state == "done")
        return "The latest delegated work returned a typed snapshot with its runtime-supplied receipts.";
    return "The latest delegated work stopped without a verified snapshot. Review the blocked task before retrying.";
}

namespace {

Status apply_delegation_transition(TeamsState& state, const std::string& team_id, const std::string& agent_id,
                                   const std::string& task_id, const std::string& new_state,
                                   const std::optional<TeamAgentSnapshot>& snapshot,
                                   const std::optional<std::string>& blocked_reason) {
    const auto team = std::ranges::find(state.teams, team_id, &TeamRecord::team_id);
    if (team == state.teams.end()) return fail("The selected team no longer exists.");
    const auto delegation = std::ranges::find_if(team->delegations, [&](const TeamDelegation& entry) {
        return entry.agent_id == agent_id && entry.task_id == task_id;
    });
    if (delegation == team->delegations.end()) return fail("The selected Teams seat no longer has that task.");
    const auto now = now_rfc3339_utc_millis();
    delegation->state = new_state;
    if (new_state == "running") delegation->started_at = now;
    else delegation->finished_at = now;
    delegation->blocked_reason = blocked_reason;
    if (snapshot) {
        auto& snapshots = team->snapshots.edit();
        snapshots.insert(snapshots.begin(), *snapshot);
        if (snapshots.size() > kMostSnapshotsPerTeam) snapshots.resize(kMostSnapshotsPerTeam);
    }
    const auto active = static_cast<std::size_t>(std::ranges::count_if(team->delegations, is_busy_delegation));
    if (new_state == "done") team->execution.connected = true;
    team->execution.detail = delegation_execution_detail(active, new_state);
    team->updated_at = now;
    return {};
}

Status append_delegation_outcome(TeamsState& state, const TeamTaskExecutionRequest& request, const std::string& outcome,
                                 const std::optional<TeamAgentSnapshot>& snapshot,
                                 const std::optional<std::string>& blocked_reason) {
    const auto team = std::ranges::find(state.teams, request.team_id, &TeamRecord::team_id);
    if (team == state.teams.end()) return fail("The outcome's team no longer exists.");
    const auto& seats = team->agents.items();
    const auto seat = std::ranges::find(seats, request.agent_id, &TeamAgent::agent_id);
    if (seat == seats.end()) return fail("The outcome's agent no longer exists.");
    const auto delegation = std::ranges::find_if(team->delegations, [&](const TeamDelegation& entry) {
        return entry.agent_id == request.agent_id && entry.task_id == request.task_id;
    });
    if (delegation == team->delegations.end()) return fail("The outcome's delegation no longer exists.");
    if (!delegation->finished_at) return fail("A terminal outcome needs a finish time.");
    state.outcome_ledger.entries.push_back(DelegationOutcomeEntry{
        .schema_version = 1,
        .entry_id = "outcome." + new_uuid_v4_hyphenated(),
        .team_id = request.team_id,
        .agent_id = request.agent_id,
        .role_id = seat->role.role_id,
        .runtime_id = request.runtime_id,
        .runtime_kind = request.runtime_kind,
        .model_id = seat->model_id,
        .task_id = request.task_id,
        .task_title = request.task_title,
        .outcome = outcome,
        .assigned_at = delegation->assigned_at,
        .started_at = delegation->started_at,
        .finished_at = *delegation->finished_at,
        .wall_time_ms =
            delegation_wall_time_ms(delegation->started_at, delegation->assigned_at, *delegation->finished_at),
        .retry_count =
            earlier_delegation_runs(state.outcome_ledger, request.team_id, request.agent_id, request.task_id),
        .blocked_reason = blocked_reason,
        .snapshot_id = snapshot ? std::optional<std::string>(snapshot->snapshot_id) : std::nullopt,
        .receipt_count = snapshot ? snapshot->receipts.size() : 0,
    });
    return {};
}

// A finished run's snapshot is lost if its transition gives up on a briefly busy database.
Result<TeamsState> retried_while_busy(const WorkspaceSetUp& set_up, const TeamsStateOperation& change) {
    for (int attempt = 1;; ++attempt) {
        auto result = run_teams_state_operation(set_up, change);
        if (result || attempt == kBusyAttempts || !is_busy_database(result.error())) return result;
        std::this_thread::sleep_for(kBusyPause);
    }
}

// One load, change and store of the active account's Teams state.
TeamsStateOperation changed_and_stored(std::function<Status(TeamsState&)> change) {
    return [change = std::move(change)](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
        const auto& owner = authority.active_account_ref;
        auto state = TRY(load_teams_state(database, owner));
        TRY(change(state));
        return store_teams_state(database, owner, state);
    };
}

}  // namespace

Result<TeamsState> transition_team_delegation(const WorkspaceSetUp& set_up, const std::string& team_id,
                                              const std::string& agent_id, const std::string& task_id,
                                              const std::string& new_state,
                                              const std::optional<TeamAgentSnapshot>& snapshot,
                                              const std::optional<std::string>& blocked_reason) {
    return retried_while_busy(set_up, changed_and_stored([&](TeamsState& state) {
        return apply_delegation_transition(state, team_id, agent_id, task_id, new_state, snapshot, blocked_reason);
    }));
}

Result<TeamsState> record_delegation_outcome_for_testing(const WorkspaceSetUp& set_up,
                                                         const TeamTaskExecutionRequest& request,
                                             const std::string& outcome,
                                             const std::optional<TeamAgentSnapshot>& snapshot,
                                             const std::optional<std::string>& blocked_reason) {
    return run_teams_state_operation(set_up, changed_and_stored([&](TeamsState& state) {
                                         return append_delegation_outcome(state, request, outcome, snapshot,
                                                                          blocked_reason);
                                     }),
                                     "Teams outcome ledger coordination is unavailable.");
}

Result<FinishedDelegation> finish_team_delegation(const WorkspaceSetUp& set_up, const TeamTaskExecutionRequest& request,
                                                  const std::string& new_state,
                                                  const std::optional<TeamAgentSnapshot>& snapshot,
                                                  const std::optional<std::string>& blocked_reason,
                                                  const std::string& outcome) {
    std::optional<std::string> ledger_error;
    auto stored = retried_while_busy(set_up, [&](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
        ledger_error.reset();
        const auto& owner = authority.active_account_ref;
        auto state = TRY(load_teams_state(database, owner));
        TRY(apply_delegation_transition(state, request.team_id, request.agent_id, request.task_id, new_state,
                                        snapshot, blocked_reason));
        auto with_entry = state;
        if (auto appended = append_delegation_outcome(with_entry, request, outcome, snapshot, blocked_reason); !appended) {
            ledger_error = appended.error();
        } else {
            auto both = store_teams_state(database, owner, with_entry);
            if (both || is_busy_database(both.error())) return both;
            ledger_error = both.error();
        }
        // The entry could not be kept; the transition still is.
        return store_teams_state(database, owner, state);
    });
    if (!stored) return std::unexpected(std::move(stored).error());
    return FinishedDelegation{std::move(*stored), std::move(ledger_error)};
}

}  // namespace orvel
