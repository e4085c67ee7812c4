#include "teams/teams_state_store.h"

#include <array>
#include <set>

#include "account/account_reference.h"
#include "core/ids.h"
#include "core/migration_ledger.h"
#include "core/time.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_event_parser.h"
#include "teams/live_team_tasks.h"
#include "teams/team_seat_launch_plan.h"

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

constexpr std::array<std::string_view, 4> kTeamSeatRuntimeKinds = {"claude-code", "codex", "grok-cli", "hermes"};

void put_member(nlohmann::json& record, std::string_view key, std::size_t position, const nlohmann::json* value) {
    if (record.is_object()) {
        if (value) record[std::string(key)] = *value;
        else record.erase(std::string(key));
    } else if (record.is_array() && position < record.size()) {
        record[position] = value ? *value : nlohmann::json(nullptr);
    }
}

constexpr std::string_view kRestartBlockedReason =
    "ORVEL OS restarted before this task returned a verified snapshot. Review the runtime, then delegate it again.";

// Milliseconds from the start (or the assignment) to the finish, when both read as times in order.
nlohmann::json wall_time_ms(const nlohmann::json& started, const nlohmann::json& assigned, std::string_view finished) {
    const auto& from = started.is_string() ? started : assigned;
    if (!from.is_string()) return nullptr;
    auto begin = parse_rfc3339(from.get<std::string>());
    auto end = parse_rfc3339(finished);
    if (!begin || !end || *end < *begin) return nullptr;
    return (*end - *begin).count();
}

std::uint64_t earlier_runs(const DelegationOutcomeLedger& ledger, const nlohmann::json& team_id,
                           const nlohmann::json& agent_id, const nlohmann::json& task_id) {
    std::uint64_t count = 0;
    for (const auto& entry : ledger.entries)
        if (teams_record_member_or_null(entry, "teamId", 2) == team_id && teams_record_member_or_null(entry, "agentId", 3) == agent_id &&
            teams_record_member_or_null(entry, "taskId", 8) == task_id)
            ++count;
    return count;
}

std::set<nlohmann::json> seat_ids(const nlohmann::json& team) {
    std::set<nlohmann::json> ids;
    const auto* agents = teams_record_member(team, "agents", 4);
    if (agents && agents->is_array())
        for (const auto& seat : *agents) ids.insert(teams_record_member_or_null(seat, "agentId", 0));
    return ids;
}

// The records of a list whose seat (at `agent_position` in the positional form) is still in the team.
nlohmann::json present_seats_only(const nlohmann::json& team, const nlohmann::json* records,
                                  std::size_t agent_position) {
    auto kept = nlohmann::json::array();
    if (!records || !records->is_array()) return kept;
    const auto seats = seat_ids(team);
    for (const auto& record : *records)
        if (seats.contains(teams_record_member_or_null(record, "agentId", agent_position))) kept.push_back(record);
    return kept;
}

// The stored delegations of the incoming team's seats, then an idle one for each seat without any.
nlohmann::json seat_delegations(const nlohmann::json& team, const nlohmann::json* stored) {
    auto delegations = present_seats_only(team, stored, 1);
    std::set<nlohmann::json> covered;
    for (const auto& delegation : delegations) covered.insert(teams_record_member_or_null(delegation, "agentId", 1));
    const auto* agents = teams_record_member(team, "agents", 4);
    if (!agents || !agents->is_array()) return delegations;
    const auto* sent = teams_record_member(team, "delegations", 5);
    for (const auto& seat : *agents) {
        const auto agent_id = teams_record_member_or_null(seat, "agentId", 0);
        if (!agent_id.is_string() || !covered.insert(agent_id).second) continue;
        // The page's task id for the seat when it sent one; nothing else it sent is kept.
        nlohmann::json task_id = "task." + new_uuid_v4_hyphenated();
        if (sent && sent->is_array())
            for (const auto& delegation : *sent)
                if (teams_record_member_or_null(delegation, "agentId", 1) == agent_id &&
                    teams_record_member_or_null(delegation, "taskId", 0).is_string()) {
                    task_id = teams_record_member_or_null(delegation, "taskId", 0);
                    break;
                }
        delegations.push_back({{"taskId", task_id}, {"agentId", agent_id}, {"title", ""}, {"state", "idle"},
                               {"assignedAt", nullptr}, {"startedAt", nullptr}, {"finishedAt", nullptr},
                               {"blockedReason", nullptr}});
    }
    return delegations;
}

}  // namespace

bool recover_interrupted_delegations(TeamsState& state, std::string_view owner_account_ref, std::string_view now) {
    bool changed = false;
    const nlohmann::json recovered_at = std::string(now);
    const auto text_of = [](const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : ""; };
    for (auto& team : state.teams) {
        const auto* found = teams_record_member(team, "delegations", 5);
        if (!found || !found->is_array()) continue;
        auto delegations = *found;
        bool team_changed = false;
        for (auto& delegation : delegations) {
            const auto former = teams_record_member_or_null(delegation, "state", 3);
            if (former != "running" && former != "assigned") continue;
            const LiveTeamTask held{std::string(owner_account_ref), text_of(teams_record_member_or_null(team, "teamId", 0)),
                                    text_of(teams_record_member_or_null(delegation, "agentId", 1)),
                                    text_of(teams_record_member_or_null(delegation, "taskId", 0))};
            if (is_live_team_task(held)) continue;
            const nlohmann::json blocked = "blocked";
            const nlohmann::json reason = std::string(kRestartBlockedReason);
            put_member(delegation, "state", 3, &blocked);
            put_member(delegation, "finishedAt", 6, &recovered_at);
            put_member(delegation, "blockedReason", 7, &reason);
            team_changed = true;

            const auto agent_id = teams_record_member_or_null(delegation, "agentId", 1);
            const auto* agents = teams_record_member(team, "agents", 4);
            if (!agents || !agents->is_array()) continue;
            for (const auto& seat : *agents) {
                if (teams_record_member_or_null(seat, "agentId", 0) != agent_id) continue;
                const auto role = teams_record_member_or_null(seat, "role", 2);
                const auto title = teams_record_member_or_null(role, "title", 1);
                const auto team_id = teams_record_member_or_null(team, "teamId", 0);
                const auto task_id = teams_record_member_or_null(delegation, "taskId", 0);
                const auto assigned = teams_record_member_or_null(delegation, "assignedAt", 4);
                const auto started = teams_record_member_or_null(delegation, "startedAt", 5);
                nlohmann::json entry = {
                    {"schemaVersion", 1},
                    {"entryId", "outcome." + new_uuid_v4_hyphenated()},
                    {"teamId", team_id},
                    {"agentId", agent_id},
                    {"roleId", teams_record_member_or_null(role, "roleId", 0)},
                    {"runtimeId", teams_record_member_or_null(seat, "runtimeId", 3)},
                    {"runtimeKind", "unknown"},
                    {"modelId", teams_record_member_or_null(seat, "modelId", 5)},
                    {"taskId", task_id},
                    {"taskTitle", (title.is_string() ? title.get<std::string>() : std::string()) + " task"},
                    {"outcome", "UNKNOWN"},
                    {"assignedAt", assigned},
                    {"startedAt", started},
                    {"finishedAt", recovered_at},
                    {"wallTimeMs", wall_time_ms(started, assigned, now)},
                    {"retryCount", earlier_runs(state.outcome_ledger, team_id, agent_id, task_id)},
                    {"blockedReason",
                     std::string(kRestartBlockedReason) + " Previous state: " + former.get<std::string>() + "."},
                    {"snapshotId", nullptr},
                    {"receiptCount", 0},
                };
                state.outcome_ledger.entries.push_back(std::move(entry));
                break;
            }
        }
        if (!team_changed) continue;
        put_member(team, "delegations", 5, &delegations);
        put_member(team, "updatedAt", 12, &recovered_at);
        changed = true;
    }
    return changed;
}

Status migrate_teams_schema(db::Connection& database) {
    MigrationLedger ledger(database, "teams_schema_migrations", "Teams");
    TRY(ledger.ensure_table());
    TRY(ledger.apply_step({.version = 1, .sql = kTeamsStateVersion1, .earlier_checksums = kTeamsStateVersion1Earlier}));
    return {};
}

Result<TeamsState> load_teams_state(db::Connection& database, std::string_view owner_account_ref) {
    TRY(migrate_teams_schema(database));
    auto stored = database.query_optional(
        "SELECT state_json FROM teams_state WHERE owner_account_ref = ?1",
        [](const db::Statement& row) { return row.column_text(0); }, owner_account_ref);
    if (!stored) return fail("Unable to read Teams state: " + stored.error());
    if (!*stored) return empty_teams_state();
    auto state = decode_teams_state_text(**stored);
    if (!state) return fail("Saved Teams state is invalid and was not loaded.");
    TRY(validate_teams_state(*state));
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
    return load_teams_state(database, owner_account_ref);
}

TeamsState reconcile_teams_state(TeamsState incoming, const TeamsState& stored) {
    for (auto& team : incoming.teams) {
        const auto* id = teams_record_member(team, "teamId", 0);
        if (!id || !id->is_string()) continue;
        for (const auto& previous : stored.teams) {
            const auto* previous_id = teams_record_member(previous, "teamId", 0);
            if (!previous_id || *previous_id != *id) continue;
            // Work in flight belongs to the core; the page never rewrites it. The
            // seats come from the page, though: a removed seat's work goes with it
            // (or its snapshot would fail every later save), and an added seat
            // gets an idle delegation so it can be dispatched.
            const auto delegations = seat_delegations(team, teams_record_member(previous, "delegations", 5));
            put_member(team, "delegations", 5, &delegations);
            const auto snapshots = present_seats_only(team, teams_record_member(previous, "snapshots", 6), 2);
            put_member(team, "snapshots", 6, &snapshots);
            put_member(team, "execution", 7, teams_record_member(previous, "execution", 7));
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

void fill_team_dispatch_authorities(TeamsState& state) {
    state.dispatch_authorities.clear();
    for (const auto kind : kTeamSeatRuntimeKinds) {
        for (const bool remote : {false, true}) {
            // A preview: the kind itself as the executable, placeholder model and host.
            TeamSeatRecord seat;
            seat.runtime = std::string(kind);
            seat.model = "preview-model";
            if (remote) seat.remote_host = "preview-host";
            auto plan = build_team_seat_launch_plan(seat, std::string(kind), std::string(kind));
            if (!plan) continue;
            state.dispatch_authorities.push_back(dispatch_authority_from_launch_command(std::string(kind), remote, plan->argv));
        }
    }
    for (const auto kind : {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli,
                            PellionRuntimeKind::hermes}) {
        const std::string id(pellion_runtime_kind_id(kind));
        auto command = build_pellion_runtime_exec_args(id, kind, "preview-model", std::nullopt, {}, "preview",
                                                       "preview", "preview");
        std::vector<std::string> argv = {command.program.string()};
        argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
        state.dispatch_authorities.push_back(dispatch_authority_from_launch_command("pellion:" + id, false, argv));
    }
}

}  // namespace orvel
