#include "teams/teams_state_store.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "account/account_reference.h"
#include "core/ids.h"
#include "core/migration_ledger.h"
#include "core/time.h"
#include "teams/delegation_transitions.h"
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

// Each team in a row of its own, so a step rewrites the team it changed and not
// months of snapshots beside it. A row of `teams_state` whose `teams_stamp` is
// null holds its teams in its document, as every earlier build wrote it; any
// write of a document that does not set a new stamp (an earlier build's, or
// one from outside) makes it so again. A team row written from outside gets a
// new stamp, so a kept decode of it is never taken for it. The stamp comes
// before the team, so reading the stamps does not walk every team's text.
constexpr std::string_view kTeamsStateVersion2 =
    "ALTER TABLE teams_state ADD COLUMN teams_stamp TEXT;\n"
    "CREATE TABLE IF NOT EXISTS teams_state_teams (\n"
    "    owner_account_ref TEXT NOT NULL,\n"
    "    position INTEGER NOT NULL,\n"
    "    stamp TEXT NOT NULL DEFAULT (lower(hex(randomblob(16)))),\n"
    "    team_json TEXT NOT NULL,\n"
    "    PRIMARY KEY (owner_account_ref, position)\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS teams_state_teams_restamp AFTER UPDATE OF team_json ON teams_state_teams\n"
    "WHEN NEW.stamp IS OLD.stamp BEGIN\n"
    "    UPDATE teams_state_teams SET stamp = lower(hex(randomblob(16))) WHERE rowid = NEW.rowid;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS teams_state_inline AFTER UPDATE OF state_json ON teams_state\n"
    "WHEN NEW.teams_stamp IS OLD.teams_stamp BEGIN\n"
    "    UPDATE teams_state SET teams_stamp = NULL WHERE rowid = NEW.rowid;\n"
    "END;\n";

// A team row inserted whole, as INSERT OR REPLACE does, carries whatever stamp it
// was given, the old one included: every inserted row gets a stamp of its own, so
// a kept decode is never taken for a row written in its place.
constexpr std::string_view kTeamsStateVersion3 =
    "CREATE TRIGGER IF NOT EXISTS teams_state_teams_inserted AFTER INSERT ON teams_state_teams\n"
    "BEGIN\n"
    "    UPDATE teams_state_teams SET stamp = lower(hex(randomblob(16))) WHERE rowid = NEW.rowid;\n"
    "END;\n";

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
        // Changing the list copies it from the copies that share it: only a team with work in flight does.
        if (std::ranges::none_of(team.delegations.items(), is_busy_delegation)) continue;
        for (auto& delegation : team.delegations) {
            const auto former = delegation.state;
            if (!is_busy_delegation(delegation)) continue;
            if (is_live_team_task({std::string(owner_account_ref), team.team_id, delegation.agent_id, delegation.task_id}))
                continue;
            delegation.state = "blocked";
            delegation.finished_at = recovered_at;
            delegation.blocked_reason = std::string(kRestartBlockedReason);
            team_changed = true;

            const auto& seats = team.agents.items();
            const auto seat = std::find_if(seats.begin(), seats.end(),
                                           [&](const TeamAgent& agent) { return agent.agent_id == delegation.agent_id; });
            if (seat == seats.end()) continue;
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
    TRY(ledger.apply_step({.version = 2, .sql = kTeamsStateVersion2}));
    TRY(ledger.apply_step({.version = 3, .sql = kTeamsStateVersion3}));
    return {};
}

namespace {

struct StoredTeam {
    std::string stamp;
    std::shared_ptr<const std::string> text;
};

// What each account's state was last read or written as, beside what it decodes
// to: a dispatch step reads the whole state, and decoding 3 MB of months of
// snapshots cost more than all the rest of the step. Only the same document
// text and the same team stamps give the same state, so a write from anywhere
// else is decoded afresh.
struct KnownTeamsState {
    std::string document;
    bool teams_apart = false;
    std::vector<StoredTeam> teams;
    std::shared_ptr<const TeamsState> state;
};

class KnownTeamsStates {
public:
    std::optional<KnownTeamsState> find(std::string_view owner) {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(owner);
        if (found == entries_.end()) return std::nullopt;
        return found->second;
    }
    // Whether the account's kept state is the one of this document and these teams.
    std::optional<TeamsState> find_same(std::string_view owner, std::string_view document, bool teams_apart,
                                        const std::vector<std::string>& stamps) {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(owner);
        if (found == entries_.end()) return std::nullopt;
        const auto& known = found->second;
        if (known.document != document || known.teams_apart != teams_apart) return std::nullopt;
        if (teams_apart && !std::ranges::equal(known.teams, stamps, {}, &StoredTeam::stamp)) return std::nullopt;
        return *known.state;
    }
    void keep(std::string_view owner, KnownTeamsState known) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kMostAccounts && !entries_.contains(owner)) entries_.erase(entries_.begin());
        entries_.insert_or_assign(std::string(owner), std::move(known));
    }
    void forget(std::string_view owner) {
        std::lock_guard lock(mutex_);
        if (const auto found = entries_.find(owner); found != entries_.end()) entries_.erase(found);
    }

private:
    static constexpr std::size_t kMostAccounts = 4;
    std::mutex mutex_;
    std::map<std::string, KnownTeamsState, std::less<>> entries_;
};

KnownTeamsStates& known_teams_states() {
    static KnownTeamsStates states;
    return states;
}

constexpr std::string_view kInvalidStoredState = "Saved Teams state is invalid and was not loaded.";

Result<std::vector<std::string>> stored_team_stamps(db::Connection& database, std::string_view owner) {
    auto rows = database.query_all(
        "SELECT position, stamp FROM teams_state_teams WHERE owner_account_ref = ?1 ORDER BY position",
        [](const db::Statement& row) { return std::pair(row.column_int64(0), row.column_text(1)); }, owner);
    if (!rows) return fail("Unable to read Teams state: " + rows.error());
    std::vector<std::string> stamps;
    for (auto& [position, stamp] : *rows) {
        // Positions run from 0 without a gap; anything else was not written here.
        if (position != static_cast<std::int64_t>(stamps.size())) return fail(std::string(kInvalidStoredState));
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

// The document of a row whose teams lie apart: the teams are read from their
// rows, each only when its stamp is not the one it was last read or written with.
Result<KnownTeamsState> read_teams_apart(db::Connection& database, std::string_view owner, std::string document,
                                         const std::vector<std::string>& stamps,
                                         const std::optional<KnownTeamsState>& known) {
    const auto opening = document.find('{');
    if (opening == std::string::npos) return fail(std::string(kInvalidStoredState));
    auto whole = document;
    whole.insert(opening + 1, R"("teams":[],)");
    auto state = decode_teams_state_text(whole);
    if (!state) return fail(std::string(kInvalidStoredState));
    KnownTeamsState read{.document = std::move(document), .teams_apart = true, .teams = {}, .state = {}};
    for (std::size_t position = 0; position < stamps.size(); ++position) {
        const bool same = known && known->teams_apart && position < known->teams.size() &&
                          known->teams[position].stamp == stamps[position] &&
                          position < known->state->teams.size();
        if (same) {
            state->teams.push_back(known->state->teams[position]);
            read.teams.push_back(known->teams[position]);
            continue;
        }
        auto text = database.query_optional(
            "SELECT team_json FROM teams_state_teams WHERE owner_account_ref = ?1 AND position = ?2",
            [](const db::Statement& row) { return row.column_text(0); }, owner,
            static_cast<std::int64_t>(position));
        if (!text) return fail("Unable to read Teams state: " + text.error());
        if (!*text) return fail(std::string(kInvalidStoredState));
        auto team = read_teams_record_text<TeamRecord>(**text);
        if (!team) return fail(std::string(kInvalidStoredState));
        state->teams.push_back(std::move(*team));
        read.teams.push_back({stamps[position], std::make_shared<const std::string>(std::move(**text))});
    }
    read.state = std::make_shared<const TeamsState>(std::move(*state));
    return read;
}

}  // namespace

Result<TeamsState> load_teams_state(db::Connection& database, std::string_view owner_account_ref) {
    if (auto parsed = parse_account_authority_ref(owner_account_ref); !parsed)
        return fail("Unable to read Teams state: " + parsed.error());
    TRY(migrate_teams_schema(database));
    // The document, its stamps and its teams are read in one moment of the
    // database: a writer elsewhere commits between statements, never inside a read.
    std::optional<db::Transaction> reading;
    if (sqlite3_get_autocommit(database.handle())) {
        auto begun = db::Transaction::deferred(database);
        if (!begun) return fail("Unable to read Teams state: " + begun.error());
        reading.emplace(std::move(*begun));
    }
    auto stored = database.query_optional(
        "SELECT state_json, teams_stamp IS NOT NULL FROM teams_state WHERE owner_account_ref = ?1",
        [](const db::Statement& row) { return std::pair(row.column_text(0), row.column_int64(1) != 0); },
        owner_account_ref);
    if (!stored) return fail("Unable to read Teams state: " + stored.error());
    if (!*stored) return empty_teams_state();
    auto& [document, teams_apart] = **stored;
    std::vector<std::string> stamps;
    if (teams_apart) stamps = TRY(stored_team_stamps(database, owner_account_ref));
    if (auto same = known_teams_states().find_same(owner_account_ref, document, teams_apart, stamps))
        return std::move(*same);
    KnownTeamsState read;
    if (teams_apart) {
        read = TRY(read_teams_apart(database, owner_account_ref, std::move(document), stamps,
                                    known_teams_states().find(owner_account_ref)));
    } else {
        auto state = decode_teams_state_text(document);
        if (!state) return fail(std::string(kInvalidStoredState));
        read = KnownTeamsState{.document = std::move(document), .teams_apart = false, .teams = {},
                               .state = std::make_shared<const TeamsState>(std::move(*state))};
    }
    TRY(validate_teams_state(*read.state));
    auto state = *read.state;
    known_teams_states().keep(owner_account_ref, std::move(read));
    return state;
}

Result<TeamsState> store_teams_state(db::Connection& database, std::string_view owner_account_ref,
                                     const TeamsState& state) {
    if (auto parsed = parse_account_authority_ref(owner_account_ref); !parsed)
        return fail("Unable to save Teams state: " + parsed.error());
    TRY(migrate_teams_schema(database));
    TRY(validate_teams_state(state));
    const auto saving_failed = [](const std::string& error) { return fail("Unable to save Teams state: " + error); };
    auto transaction = db::Transaction::immediate(database);
    if (!transaction) return saving_failed(transaction.error());

    // A team row is written again unless it still holds, under the stamp it was
    // last read or written with, the very text it would get.
    const auto known = known_teams_states().find(owner_account_ref);
    const auto stamps = TRY(stored_team_stamps(database, owner_account_ref));
    KnownTeamsState written{.document = write_teams_state_without_teams(state), .teams_apart = true, .teams = {},
                            .state = {}};
    for (std::size_t position = 0; position < state.teams.size(); ++position) {
        auto text = write_teams_team_text(state.teams[position]);
        if (known && known->teams_apart && position < known->teams.size() && position < stamps.size() &&
            known->teams[position].stamp == stamps[position] &&
            (known->teams[position].text == text || *known->teams[position].text == *text)) {
            written.teams.push_back({stamps[position], std::move(text)});
            continue;
        }
        auto stamp = new_uuid_v4_hyphenated();
        auto row = database.run(
            "INSERT INTO teams_state_teams (owner_account_ref, position, team_json, stamp) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(owner_account_ref, position) DO UPDATE SET team_json = excluded.team_json, "
            "stamp = excluded.stamp",
            owner_account_ref, static_cast<std::int64_t>(position), *text, stamp);
        if (!row) return saving_failed(row.error());
        written.teams.push_back({std::move(stamp), std::move(text)});
    }
    if (auto removed = database.run("DELETE FROM teams_state_teams WHERE owner_account_ref = ?1 AND position >= ?2",
                                    owner_account_ref, static_cast<std::int64_t>(state.teams.size()));
        !removed)
        return saving_failed(removed.error());
    // A row inserted here was stamped anew by the database; the stamps kept are the ones it holds.
    const auto written_stamps = TRY(stored_team_stamps(database, owner_account_ref));
    for (std::size_t position = 0; position < written_stamps.size() && position < written.teams.size(); ++position)
        written.teams[position].stamp = written_stamps[position];
    auto head = database.run(
        "INSERT INTO teams_state (owner_account_ref, state_json, updated_at, teams_stamp) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(owner_account_ref) DO UPDATE SET state_json = excluded.state_json, "
        "updated_at = excluded.updated_at, teams_stamp = excluded.teams_stamp",
        owner_account_ref, written.document, now_rfc3339_utc_millis(), new_uuid_v4_hyphenated());
    if (!head) return saving_failed(head.error());
    if (auto committed = transaction->commit(); !committed) {
        known_teams_states().forget(owner_account_ref);
        return saving_failed(committed.error());
    }
    // What a read of the rows gives back: the output-only authorities are never read.
    auto stored = state;
    stored.dispatch_authorities.clear();
    written.state = std::make_shared<const TeamsState>(stored);
    known_teams_states().keep(owner_account_ref, std::move(written));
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
            team.snapshots = present_seats_only(team, previous.snapshots.items());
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
