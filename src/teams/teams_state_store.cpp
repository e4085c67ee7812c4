#include "teams/teams_state_store.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "account/account_reference.h"
#include "core/ids.h"
#include "core/migration_ledger.h"
#include "core/time.h"
#include "teams/live_team_tasks.h"

namespace orvel {

namespace {

// Hashed as it stands: a single changed byte is drift in every workspace that holds version 1.
constexpr std::string_view kTeamsStateVersion1 =
    "CREATE TABLE IF NOT EXISTS teams_state (\n"
    "    owner_account_ref TEXT PRIMARY KEY NOT NULL,\n"
    "    state_json TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n";

// Workspaces created before the text above recorded version 1 with this checksum;
// the table it made is the same, so it counts as applied and is not rewritten.
constexpr std::array<std::string_view, 1> kTeamsStateVersion1Earlier = {
    "eabb1a4b1395f5aedd5c69a50c08e4b83a7ee478cbe9d317f6571937f0179547"};


constexpr std::string_view kRestartBlockedReason =
    "ORVEL OS restarted before this task returned a verified snapshot. Review the runtime, then delegate it again.";

std::set<std::string, std::less<>> seat_ids(const TeamRecord& team) {
    std::set<std::string, std::less<>> ids;
    for (const auto& seat : team.agents) ids.insert(seat.agent_id);
    return ids;
}

// The records of a list whose seat is still in the team.
template <class Record>
std::vector<Record> present_seats_only(const TeamRecord& team, const std::vector<Record>& records) {
    const auto seats = seat_ids(team);
    std::vector<Record> kept;
    for (const auto& record : records)
        if (seats.contains(record.agent_id)) kept.push_back(record);
    return kept;
}

// The stored delegations of the incoming team's seats, then an idle one for each seat without any.
std::vector<TeamDelegation> seat_delegations(const TeamRecord& team, const std::vector<TeamDelegation>& stored) {
    auto delegations = present_seats_only(team, stored);
    std::set<std::string, std::less<>> covered;
    for (const auto& delegation : delegations) covered.insert(delegation.agent_id);
    for (const auto& seat : team.agents) {
        if (!covered.insert(seat.agent_id).second) continue;
        // The page's task id for the seat when it sent one; nothing else it sent is kept.
        std::string task_id = "task." + new_uuid_v4_hyphenated();
        for (const auto& delegation : team.delegations)
            if (delegation.agent_id == seat.agent_id) {
                task_id = delegation.task_id;
                break;
            }
        delegations.push_back(TeamDelegation{.task_id = task_id, .agent_id = seat.agent_id, .title = "", .state = "idle"});
    }
    return delegations;
}

}  // namespace

// Milliseconds from the start (or the assignment) to the finish, when both read as times in order.
std::optional<std::uint64_t> delegation_wall_time_ms(const std::optional<std::string>& started,
                                          const std::optional<std::string>& assigned, std::string_view finished) {
    const auto& from = started ? started : assigned;
    if (!from) return std::nullopt;
    auto begin = parse_rfc3339(*from);
    auto end = parse_rfc3339(finished);
    if (!begin || !end || *end < *begin) return std::nullopt;
    return static_cast<std::uint64_t>((*end - *begin).count());
}

std::uint32_t earlier_delegation_runs(const DelegationOutcomeLedger& ledger, std::string_view team_id, std::string_view agent_id,
                           std::string_view task_id) {
    std::uint32_t count = 0;
    for (const auto& entry : ledger.entries)
        if (entry.team_id == team_id && entry.agent_id == agent_id && entry.task_id == task_id) ++count;
    return count;
}

bool recover_interrupted_delegations(TeamsState& state, std::string_view owner_account_ref, std::string_view now) {
    bool changed = false;
    const std::string recovered_at(now);
    for (auto& team : state.teams) {
        bool team_changed = false;
        for (auto& delegation : team.delegations) {
            const auto former = delegation.state;
            if (former != "running" && former != "assigned") continue;
            if (is_live_team_task({std::string(owner_account_ref), team.team_id, delegation.agent_id, delegation.task_id}))
                continue;
            delegation.state = "blocked";
            delegation.finished_at = recovered_at;
            delegation.blocked_reason = std::string(kRestartBlockedReason);
            team_changed = true;

            const auto seat = std::find_if(team.agents.begin(), team.agents.end(),
                                           [&](const TeamAgent& agent) { return agent.agent_id == delegation.agent_id; });
            if (seat == team.agents.end()) continue;
            state.outcome_ledger.entries.push_back(DelegationOutcomeEntry{
                .schema_version = 1,
                .entry_id = "outcome." + new_uuid_v4_hyphenated(),
                .team_id = team.team_id,
                .agent_id = delegation.agent_id,
                .role_id = seat->role.role_id,
                .runtime_id = seat->runtime_id,
                .runtime_kind = "unknown",
                .model_id = seat->model_id,
                .task_id = delegation.task_id,
                .task_title = seat->role.title + " task",
                .outcome = "UNKNOWN",
                .assigned_at = delegation.assigned_at,
                .started_at = delegation.started_at,
                .finished_at = recovered_at,
                .wall_time_ms = delegation_wall_time_ms(delegation.started_at, delegation.assigned_at, now),
                .retry_count = earlier_delegation_runs(state.outcome_ledger, team.team_id, delegation.agent_id, delegation.task_id),
                .blocked_reason = fmt::format("{} Previous state: {}.", kRestartBlockedReason, former),
                .snapshot_id = std::nullopt,
                .receipt_count = 0,
            });
        }
        if (!team_changed) continue;
        team.updated_at = recovered_at;
        changed = true;
    }
    return changed;
}

Status migrate_teams_schema(db::Connection& database) {
    MigrationLedger ledger(database, "teams_schema_migrations", "Teams");
    ledger
        .with_texts({.initialize = "Unable to initialize Teams migrations: ",
                     .inspect = "Unable to inspect Teams migrations: ",
                     .start = "Unable to start Teams migration: ",
                     .apply = "Unable to apply Teams migration: ",
                     .record = "Unable to record Teams migration: ",
                     .commit = "Unable to commit Teams migration: "})
        .with_line_break_insensitive_checksums();
    TRY(ledger.ensure_table());
    TRY(ledger.apply_step({.version = 1, .sql = kTeamsStateVersion1, .earlier_checksums = kTeamsStateVersion1Earlier}));
    return {};
}

namespace {

// The document each account's state was last read or written as, beside what it
// decodes to: a dispatch step reads the whole state, and decoding 3 MB of months
// of snapshots cost more than all the rest of the step. Only the same text gives
// the same state, so a write from anywhere else is decoded afresh.
class DecodedTeamsStates {
public:
    std::optional<TeamsState> find(std::string_view owner, std::string_view text) {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(owner);
        if (found == entries_.end() || found->second.text != text) return std::nullopt;
        return found->second.state;
    }
    void keep(std::string_view owner, std::string text, const TeamsState& state) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kMostAccounts && !entries_.contains(owner)) entries_.erase(entries_.begin());
        entries_.insert_or_assign(std::string(owner), Entry{std::move(text), state});
    }

private:
    static constexpr std::size_t kMostAccounts = 4;
    struct Entry {
        std::string text;
        TeamsState state;
    };
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

DecodedTeamsStates& decoded_teams_states() {
    static DecodedTeamsStates states;
    return states;
}

}  // namespace

Result<TeamsState> load_teams_state(db::Connection& database, std::string_view owner_account_ref) {
    if (auto parsed = parse_account_authority_ref(owner_account_ref); !parsed)
        return fail("Unable to read Teams state: " + parsed.error());
    TRY(migrate_teams_schema(database));
    auto stored = database.query_optional(
        "SELECT state_json FROM teams_state WHERE owner_account_ref = ?1",
        [](const db::Statement& row) { return row.column_text(0); }, owner_account_ref);
    if (!stored) return fail("Unable to read Teams state: " + stored.error());
    if (!*stored) return empty_teams_state();
    if (auto known = decoded_teams_states().find(owner_account_ref, **stored)) return std::move(*known);
    auto state = decode_teams_state_text(**stored);
    if (!state) return fail("Saved Teams state is invalid and was not loaded.");
    TRY(validate_teams_state(*state));
    decoded_teams_states().keep(owner_account_ref, std::move(**stored), *state);
    return state;
}

Result<TeamsState> store_teams_state(db::Connection& database, std::string_view owner_account_ref,
                                     const TeamsState& state) {
    if (auto parsed = parse_account_authority_ref(owner_account_ref); !parsed)
        return fail("Unable to save Teams state: " + parsed.error());
    TRY(migrate_teams_schema(database));
    TRY(validate_teams_state(state));
    auto text = encode_teams_state(state);
    if (!text) return fail("Unable to encode Teams state: " + text.error());
    auto written = database.run(
        "INSERT INTO teams_state (owner_account_ref, state_json, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(owner_account_ref) DO UPDATE SET state_json = excluded.state_json, "
        "updated_at = excluded.updated_at",
        owner_account_ref, *text, now_rfc3339_utc_millis());
    if (!written) return fail("Unable to save Teams state: " + written.error());
    // What a read of the text gives back: the output-only authorities are never read.
    auto stored = state;
    stored.dispatch_authorities.clear();
    decoded_teams_states().keep(owner_account_ref, std::move(*text), stored);
    return stored;
}

TeamsState reconcile_teams_state(TeamsState incoming, const TeamsState& stored) {
    for (auto& team : incoming.teams) {
        for (const auto& previous : stored.teams) {
            if (previous.team_id != team.team_id) continue;
            // Work in flight belongs to the core; the page never rewrites it. The
            // seats come from the page, though: a removed seat's work goes with it
            // (or its snapshot would fail every later save), and an added seat
            // gets an idle delegation so it can be dispatched.
            team.delegations = seat_delegations(team, previous.delegations);
            team.snapshots = present_seats_only(team, previous.snapshots);
            team.execution = previous.execution;
            break;
        }
    }
    incoming.outcome_ledger = stored.outcome_ledger;
    auto acknowledgments = stored.dispatch_acknowledgments;
    std::set<std::string> keys;
    for (const auto& acknowledgment : acknowledgments) keys.insert(acknowledgment.host_key);
    for (auto& acknowledgment : incoming.dispatch_acknowledgments)
        if (keys.insert(acknowledgment.host_key).second) acknowledgments.push_back(std::move(acknowledgment));
    incoming.dispatch_acknowledgments = std::move(acknowledgments);
    return incoming;
}

}  // namespace orvel
