#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/json_record_writer.h"
#include "core/migration_ledger.h"
#include "teams/teams_state.h"
#include "teams/teams_state_store.h"
#include "test_paths.h"

namespace orvel {
namespace {

using nlohmann::json;

// A text as an SQL literal.
std::string sql_text(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

constexpr std::string_view kVersion1Checksum = "3200efb3957e240ef9d8ffbd2090d24faece8e2f6dee35d5fda3b3dc1b3901d7";
constexpr std::string_view kEarlierVersion1Checksum = "eabb1a4b1395f5aedd5c69a50c08e4b83a7ee478cbe9d317f6571937f0179547";
constexpr std::string_view kVersion2Checksum = "f545a7f6396a67065644f88ea3d86b41001831eaac93c5c85fd69a5bc6653538";
constexpr std::string_view kVersion3Checksum = "e4b00ba39087b0affe14980db5b4fb4e5668fe28898fbfdab210993826404a69";
constexpr std::string_view kAccount = "account.5";

std::string fixture_text(std::string_view name) {
    std::ifstream in(std::string(ORVEL_TEAMS_FIXTURES) + "/" + std::string(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keys the fixtures carry that no record declares, which the typed reader drops,
// and optional members left out, which it writes back as null.
void drop_undeclared_keys(json& value) {
    if (value.is_object()) {
        for (const auto* key : {"pageOnly", "extra", "note"}) value.erase(key);
        for (auto it = value.begin(); it != value.end();) it = it->is_null() ? value.erase(it) : std::next(it);
        for (auto& member : value) drop_undeclared_keys(member);
    } else if (value.is_array()) {
        for (auto& element : value) drop_undeclared_keys(element);
    }
}

// Texts stored by an earlier build (object and positional teams, the page's new
// team): read and written again they come back as the same JSON value.
TEST(TeamsStoredDocuments, EarlierStoredTextsReadBackUnchanged) {
    for (const auto* name : {"object_team", "positional_team", "frontend_new_team"}) {
        const auto stored = fixture_text(std::string(name) + ".stored.json");
        ASSERT_FALSE(stored.empty()) << name;
        auto state = decode_teams_state_text(stored);
        ASSERT_TRUE(state.has_value()) << name << ": " << state.error();
        ASSERT_TRUE(validate_teams_state(*state).has_value()) << name;
        auto written = encode_teams_state(*state);
        ASSERT_TRUE(written.has_value()) << name;
        // A positional document is written back in the object form.
        const auto object_form = fixture_text(std::string(name) + ".object.json");
        auto expected = json::parse(object_form.empty() ? stored : object_form);
        auto actual = json::parse(*written);
        drop_undeclared_keys(expected);
        drop_undeclared_keys(actual);
        EXPECT_EQ(actual, expected) << name;
    }
}

// The account's document as its rows hold it, read without the store: the
// document itself, or, once its teams lie apart, with their rows in place.
std::string stored_document(db::Connection& db, std::string_view account = kAccount) {
    const auto [document, apart] =
        **db.query_optional("SELECT state_json, teams_stamp IS NOT NULL FROM teams_state WHERE owner_account_ref = ?1",
                            [](const db::Statement& row) { return std::pair(row.column_text(0), row.column_int64(1) != 0); },
                            account);
    if (!apart) return document;
    const auto teams = *db.query_all(
        "SELECT team_json FROM teams_state_teams WHERE owner_account_ref = ?1 ORDER BY position",
        [](const db::Statement& row) { return row.column_text(0); }, account);
    auto whole = document;
    whole.insert(1, "\"teams\":" + json_array_text(teams) + ",");
    return whole;
}

// A store answers with what a read of its text gives, without decoding it again;
// a read reuses what it decoded only for the very text it decoded, so a row changed
// from outside is read afresh; a team changed in place under its old id is written
// with its new content.
TEST(TeamsStoredDocuments, KeptDecodesAndTextsNeverOutliveTheirText) {
    for (const auto* name : {"object_team", "positional_team", "frontend_new_team"}) {
        auto db = *db::Connection::open(":memory:");
        auto state = *decode_teams_state_text(fixture_text(std::string(name) + ".stored.json"));
        state.dispatch_authorities.push_back({});
        const auto stored = store_teams_state(db, kAccount, state);
        ASSERT_TRUE(stored.has_value()) << name << ": " << stored.error();
        const auto text = stored_document(db);
        const auto decoded = decode_teams_state_text(text);
        ASSERT_TRUE(decoded.has_value()) << name;
        EXPECT_EQ(*encode_teams_state(*stored), *encode_teams_state(*decoded)) << name;
        EXPECT_TRUE(stored->dispatch_authorities.empty()) << name;
        EXPECT_EQ(*encode_teams_state(*load_teams_state(db, kAccount)), *encode_teams_state(*decoded)) << name;

        ASSERT_FALSE(state.teams.empty()) << name;
        auto changed = json::parse(text);
        changed["teams"][0]["name"] = "Renamed elsewhere";
        ASSERT_TRUE(db.run("UPDATE teams_state SET state_json = ?1", changed.dump()).has_value());
        const auto reread = load_teams_state(db, kAccount);
        ASSERT_TRUE(reread.has_value()) << name;
        EXPECT_EQ(reread->teams[0].name, "Renamed elsewhere") << name;

        auto renamed = *reread;
        renamed.teams[0].name = "Renamed here";
        renamed.teams[0].execution.detail = "Changed in place.";
        const auto written = json::parse(*encode_teams_state(renamed));
        EXPECT_EQ(written["teams"][0]["name"], "Renamed here") << name;
        EXPECT_EQ(written["teams"][0]["execution"]["detail"], "Changed in place.") << name;
        EXPECT_EQ(json::parse(*encode_teams_state(*reread))["teams"][0]["name"], "Renamed elsewhere") << name;
    }
}

// The fixture's team and copies of it under other ids, `count` teams in all.
TeamsState state_of_teams(std::size_t count) {
    auto state = *decode_teams_state_text(fixture_text("object_team.stored.json"));
    const auto first = state.teams.at(0);
    for (std::size_t i = 1; i < count; ++i) {
        auto team = first;
        team.team_id = "team.copy." + std::to_string(i);
        team.name = "Copy " + std::to_string(i);
        for (auto& snapshot : team.snapshots) snapshot.team_id = team.team_id;
        state.teams.push_back(std::move(team));
    }
    return state;
}

// The stored rows read as a document and written again, to compare with what was stored.
std::string stored_rewritten(db::Connection& db) {
    const auto read = decode_teams_state_text(stored_document(db));
    return read ? *encode_teams_state(*read) : "unreadable: " + read.error();
}

std::vector<std::string> team_stamps(db::Connection& db) {
    return *db.query_all("SELECT stamp FROM teams_state_teams WHERE owner_account_ref = ?1 ORDER BY position",
                         [](const db::Statement& row) { return row.column_text(0); }, kAccount);
}

// Each team is kept in a row of its own, and a store writes again only the rows
// whose team changed; a row changed from outside since it was last read is
// written again even when the team it held is the one being stored.
TEST(TeamsStoredDocuments, AStoreRewritesOnlyTheTeamsThatChanged) {
    auto db = *db::Connection::open(":memory:");
    auto state = state_of_teams(3);
    ASSERT_TRUE(validate_teams_state(state).has_value());
    ASSERT_TRUE(store_teams_state(db, kAccount, state).has_value());
    const auto first = team_stamps(db);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(stored_rewritten(db) == *encode_teams_state(state));
    // An earlier build cannot take the document for one without teams: it refuses it.
    EXPECT_FALSE(decode_teams_state_text(*db.query_scalar<std::string>("SELECT state_json FROM teams_state")));

    state.teams[1].name = "Renamed here";
    ASSERT_TRUE(store_teams_state(db, kAccount, state).has_value());
    const auto second = team_stamps(db);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_NE(second[1], first[1]);
    EXPECT_EQ(second[2], first[2]);
    EXPECT_TRUE(stored_rewritten(db) == *encode_teams_state(state));

    auto elsewhere = state.teams[0];
    elsewhere.name = "Renamed elsewhere";
    ASSERT_TRUE(db.run("UPDATE teams_state_teams SET team_json = ?1 WHERE position = 0",
                       write_teams_record(elsewhere)).has_value());
    ASSERT_TRUE(store_teams_state(db, kAccount, state).has_value());
    EXPECT_TRUE(stored_rewritten(db) == *encode_teams_state(state));

    state.teams.pop_back();
    ASSERT_TRUE(store_teams_state(db, kAccount, state).has_value());
    EXPECT_EQ(team_stamps(db).size(), 2u);
    EXPECT_TRUE(stored_rewritten(db) == *encode_teams_state(state));
}

// What was read or written last is reused only while every row is as it was
// then: a row changed from outside is read afresh, a document an earlier build
// wrote whole is read with its own teams, and rows that no longer make a
// document are refused.
TEST(TeamsStoredDocuments, RowsChangedFromOutsideAreReadAfresh) {
    struct Case {
        std::string_view name;
        std::function<std::string(const TeamsState&)> change;  // the SQL, given the stored state
        std::function<void(const Result<TeamsState>&)> check;
    };
    const auto renamed = [](TeamRecord team) {
        team.name = "Renamed elsewhere";
        return team;
    };
    const auto refused = [](const Result<TeamsState>& read) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), "Saved Teams state is invalid and was not loaded.");
    };
    const Case cases[] = {
        {"a team's row rewritten",
         [&](const TeamsState& s) {
             return "UPDATE teams_state_teams SET team_json = " + sql_text(write_teams_record(renamed(s.teams[1]))) +
                    " WHERE position = 1";
         },
         [](const Result<TeamsState>& read) {
             ASSERT_TRUE(read.has_value()) << read.error();
             EXPECT_EQ(read->teams.at(0).name, "Alpha");
             EXPECT_EQ(read->teams.at(1).name, "Renamed elsewhere");
         }},
        {"the document written whole by an earlier build",
         [&](const TeamsState& s) {
             auto whole = s;
             whole.teams = {renamed(s.teams[0]), s.teams[2]};
             return "UPDATE teams_state SET state_json = " + sql_text(*encode_teams_state(whole));
         },
         [](const Result<TeamsState>& read) {
             ASSERT_TRUE(read.has_value()) << read.error();
             ASSERT_EQ(read->teams.size(), 2u);
             EXPECT_EQ(read->teams[0].name, "Renamed elsewhere");
             EXPECT_EQ(read->teams[1].team_id, "team.copy.2");
         }},
        {"a team's row replaced whole under the stamp it had",
         [&](const TeamsState& s) {
             return "INSERT OR REPLACE INTO teams_state_teams (owner_account_ref, position, stamp, team_json) "
                    "SELECT owner_account_ref, position, stamp, " +
                    sql_text(write_teams_record(renamed(s.teams[1]))) + " FROM teams_state_teams WHERE position = 1";
         },
         [](const Result<TeamsState>& read) {
             ASSERT_TRUE(read.has_value()) << read.error();
             EXPECT_EQ(read->teams.at(1).name, "Renamed elsewhere");
         }},
        {"the last team's row removed", [](const TeamsState&) { return "DELETE FROM teams_state_teams WHERE position = 2"; },
         [](const Result<TeamsState>& read) {
             ASSERT_TRUE(read.has_value()) << read.error();
             EXPECT_EQ(read->teams.size(), 2u);
         }},
        {"a row in between removed", [](const TeamsState&) { return "DELETE FROM teams_state_teams WHERE position = 1"; },
         refused},
        {"a team's row that is no team", [](const TeamsState&) { return "UPDATE teams_state_teams SET team_json = '{}'"; },
         refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = *db::Connection::open(":memory:");
        const auto state = state_of_teams(3);
        ASSERT_TRUE(store_teams_state(db, kAccount, state).has_value());
        ASSERT_TRUE(load_teams_state(db, kAccount).has_value());
        ASSERT_TRUE(db.execute(c.change(state)).has_value());
        c.check(load_teams_state(db, kAccount));
    }
}

// Runs `write` once, on another connection, just as `reader` starts its first
// statement that begins with `sql`: between two statements of one read.
class WriteBetweenStatements {
public:
    WriteBetweenStatements(db::Connection& reader, std::string sql, std::function<void()> write)
        : reader_(reader), sql_(std::move(sql)), write_(std::move(write)) {
        sqlite3_trace_v2(reader_.handle(), SQLITE_TRACE_STMT, &WriteBetweenStatements::traced, this);
    }
    ~WriteBetweenStatements() { sqlite3_trace_v2(reader_.handle(), 0, nullptr, nullptr); }
    bool wrote() const { return wrote_; }

private:
    static int traced(unsigned, void* context, void* statement, void*) {
        auto& self = *static_cast<WriteBetweenStatements*>(context);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (!self.wrote_ && sql && std::string_view(sql).starts_with(self.sql_)) {
            self.wrote_ = true;
            self.write_();
        }
        return 0;
    }
    db::Connection& reader_;
    std::string sql_;
    std::function<void()> write_;
    bool wrote_ = false;
};

// A read beside a writer of another process takes the document, the stamps and
// the teams from one moment: a write committed between its statements is either
// all in it or not at all.
TEST(TeamsStoredDocuments, AReadBesideAWriterElsewhereIsNeverTorn) {
    const auto folder = std::filesystem::temp_directory_path() / ("teams-torn-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto path = folder / "orvel.db";
    auto reader = *db::Connection::open(path);
    ASSERT_TRUE(reader.execute("PRAGMA journal_mode = WAL").has_value());
    auto before = state_of_teams(2);
    ASSERT_TRUE(store_teams_state(reader, kAccount, before).has_value());
    ASSERT_TRUE(load_teams_state(reader, kAccount).has_value());

    // The other process's write: the second team renamed and made the active one, in one transaction.
    auto after = before;
    after.teams[1].name = "Renamed elsewhere";
    after.active_team_id = after.teams[1].team_id;
    auto writer = *db::Connection::open(path);
    ASSERT_TRUE(writer.set_busy_timeout(5000).has_value());
    WriteBetweenStatements between(reader, "SELECT position, stamp FROM teams_state_teams", [&] {
        ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE").has_value());
        ASSERT_TRUE(writer.run("UPDATE teams_state SET state_json = ?1, teams_stamp = lower(hex(randomblob(16)))",
                               write_teams_state_without_teams(after)).has_value());
        ASSERT_TRUE(writer.run("UPDATE teams_state_teams SET team_json = ?1 WHERE position = 1",
                               write_teams_record(after.teams[1])).has_value());
        ASSERT_TRUE(writer.execute("COMMIT").has_value());
    });
    const auto read = load_teams_state(reader, kAccount);
    ASSERT_TRUE(between.wrote());
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto read_text = *encode_teams_state(*read);
    EXPECT_TRUE(read_text == *encode_teams_state(before) || read_text == *encode_teams_state(after))
        << "active " << read->active_team_id.value_or("-") << ", second team " << read->teams.at(1).name;
    // And the next read has the write.
    EXPECT_TRUE(*encode_teams_state(*load_teams_state(reader, kAccount)) == *encode_teams_state(after));
    std::filesystem::remove_all(folder);
}

// A read answers a copy: changing it through any of its lists, without
// storing it, leaves the next read as stored.
TEST(TeamsStoredDocuments, AChangedReadLeavesTheNextReadAsStored) {
    const std::pair<const char*, std::function<void(TeamRecord&)>> changes[] = {
        {"a snapshot filed", [](TeamRecord& t) { t.snapshots.edit().insert(t.snapshots.edit().begin(), t.snapshots[0]); }},
        {"a snapshot changed", [](TeamRecord& t) { t.snapshots[0].summary.outcome = "Changed"; }},
        {"a seat renamed", [](TeamRecord& t) { t.agents[0].name = "Changed"; }},
        {"a delegation moved on", [](TeamRecord& t) {
             for (auto& delegation : t.delegations) delegation.state = "running";
         }},
    };
    auto db = *db::Connection::open(":memory:");
    ASSERT_TRUE(store_teams_state(db, kAccount, state_of_teams(2)).has_value());
    const auto stored = *encode_teams_state(*load_teams_state(db, kAccount));
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        auto read = *load_teams_state(db, kAccount);
        change(read.teams[1]);
        EXPECT_NE(*encode_teams_state(read), stored);
        EXPECT_TRUE(*encode_teams_state(*load_teams_state(db, kAccount)) == stored);
        EXPECT_TRUE(stored_rewritten(db) == stored);
    }
}

// A store that fails part way leaves every row as it was, and the next read
// answers the state stored before it.
TEST(TeamsStoredDocuments, AFailedStoreLeavesEveryRow) {
    auto db = *db::Connection::open(":memory:");
    auto state = state_of_teams(2);
    ASSERT_TRUE(store_teams_state(db, kAccount, state).has_value());
    const auto before = stored_document(db);
    const auto stamps = team_stamps(db);
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON teams_state BEGIN SELECT RAISE(ABORT, 'disk busy'); END")
                    .has_value());
    state.teams[1].name = "Never kept";
    const auto refused = store_teams_state(db, kAccount, state);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("disk busy"), std::string::npos) << refused.error();
    EXPECT_EQ(stored_document(db), before);
    EXPECT_EQ(team_stamps(db), stamps);
    EXPECT_EQ(load_teams_state(db, kAccount)->teams[1].name, "Copy 1");
}

std::vector<std::pair<std::int64_t, std::string>> ledger_rows(db::Connection& db) {
    return *db.query_all("SELECT version, checksum FROM teams_schema_migrations ORDER BY version",
                         [](const db::Statement& row) {
                             return std::pair<std::int64_t, std::string>(row.column_int64(0), row.column_text(1));
                         });
}

std::int64_t state_rows(db::Connection& db) {
    return *db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_state");
}

TEST(TeamsStateMigrations, FreshDatabaseRecordsEachVersionAndStoresNothingOnRead) {
    auto db = *db::Connection::open(":memory:");
    auto state = load_teams_state(db, kAccount);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*encode_teams_state(*state),
              R"({"schemaVersion":1,"activeTeamId":null,"intake":null,"teams":[],)"
              R"("outcomeLedger":{"schemaVersion":1,"entries":[]},"dispatchAuthorities":[],"dispatchAcknowledgments":[]})");
    ASSERT_TRUE(load_teams_state(db, kAccount).has_value());
    EXPECT_EQ(ledger_rows(db), (std::vector<std::pair<std::int64_t, std::string>>{
                                   {1, std::string(kVersion1Checksum)}, {2, std::string(kVersion2Checksum)},
                                   {3, std::string(kVersion3Checksum)}}));
    EXPECT_EQ(state_rows(db), 0);
}

// The stored text is read by the text reader itself: a key written twice, which a
// parsed value would have hidden, leaves the row unread and unchanged.
TEST(TeamsStoredDocuments, StoredTextsTheReaderRefuses) {
    const std::string minimal = R"({"schemaVersion":1,"teams":[]})";
    const std::pair<std::string, bool> texts[] = {
        {" \r\n" + minimal + "\t\n", true},
        {R"({"schemaVersion":1,"teams":[],"teams":[]})", false},
        {minimal + " x", false},
        {R"({"schemaVersion":1,"teams":[],"dispatchAuthorities":[{"runtimeKind":"x"}]})", true},
    };
    for (const auto& [text, loads] : texts) {
        auto db = *db::Connection::open(":memory:");
        ASSERT_TRUE(migrate_teams_schema(db).has_value());
        ASSERT_TRUE(db.run("INSERT INTO teams_state (owner_account_ref, state_json, updated_at) VALUES (?1, ?2, ?3)",
                           kAccount, text, "2026-12-02T00:00:00.000Z")
                        .has_value());
        auto state = load_teams_state(db, kAccount);
        EXPECT_EQ(state.has_value(), loads) << text;
        if (!loads) EXPECT_EQ(state.error(), "Saved Teams state is invalid and was not loaded.") << text;
        else EXPECT_TRUE(state->dispatch_authorities.empty());
        EXPECT_EQ(db.query_scalar<std::string>("SELECT state_json FROM teams_state").value(), text);
    }
}

// The earlier build kept teams and the intake as the JSON it was sent, so it could
// have stored records the typed readers refuse: a summary status other than "done"
// or "failed", a proposal seat without `heldUntilReset`, a runtime plan without its
// label, inclusion, plan name and notes. The records define no default for any of
// these, so such a row is refused as a whole and stays byte for byte as it was.
TEST(TeamsStoredDocuments, EarlierShapesWithoutADefaultAreRefusedAndKept) {
    const auto fixture = fixture_text("object_team.stored.json");
    const std::pair<std::string_view, std::string_view> edits[] = {
        {R"("status":"done")", R"("status":"complete")"},
        {R"("heldUntilReset":false,)", ""},
        {R"("included":true,"label":"Codex","notes":"","planName":"Pro",)", ""},
    };
    for (const auto& [from, to] : edits) {
        auto text = fixture;
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        auto db = *db::Connection::open(":memory:");
        ASSERT_TRUE(migrate_teams_schema(db).has_value());
        ASSERT_TRUE(db.run("INSERT INTO teams_state (owner_account_ref, state_json, updated_at) VALUES (?1, ?2, ?3)",
                           kAccount, text, "2026-12-02T00:00:00.000Z")
                        .has_value());
        EXPECT_EQ(load_teams_state(db, kAccount).error(), "Saved Teams state is invalid and was not loaded.") << from;
        EXPECT_EQ(db.query_scalar<std::string>("SELECT state_json FROM teams_state").value(), text) << from;
    }
}

// A workspace today's stored documents were written in, with only the first
// version of the schema: it opens, reads each document back the same, and once
// stored again reads back the same from the rows its teams now lie in.
TEST(TeamsStateMigrations, AVersionOneWorkspaceOpensAndReadsBackTheSame) {
    auto db = *db::Connection::open(":memory:");
    MigrationLedger ledger(db, "teams_schema_migrations", "Teams");
    ledger.with_line_break_insensitive_checksums();
    ASSERT_TRUE(ledger.ensure_table().has_value());
    const std::string version1 =
        "CREATE TABLE IF NOT EXISTS teams_state (\n    owner_account_ref TEXT PRIMARY KEY NOT NULL,\n"
        "    state_json TEXT NOT NULL,\n    updated_at TEXT NOT NULL\n);\n";
    ASSERT_TRUE(ledger.apply_step({.version = 1, .sql = version1}).has_value());
    const std::pair<std::string, std::string> documents[] = {
        {"account.5", fixture_text("object_team.stored.json")},
        {"account.6", fixture_text("positional_team.stored.json")},
        {"account.7", *encode_teams_state(state_of_teams(4))},
    };
    for (const auto& [account, text] : documents)
        ASSERT_TRUE(db.run("INSERT INTO teams_state (owner_account_ref, state_json, updated_at) VALUES (?1, ?2, ?3)",
                           account, text, "2026-12-02T00:00:00.000Z")
                        .has_value());
    for (const auto& [account, text] : documents) {
        SCOPED_TRACE(account);
        const auto expected = *encode_teams_state(*decode_teams_state_text(text));
        const auto read = load_teams_state(db, account);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*encode_teams_state(*read), expected);
        EXPECT_EQ(stored_document(db, account), text);
        ASSERT_TRUE(store_teams_state(db, account, *read).has_value());
        EXPECT_EQ(*encode_teams_state(*decode_teams_state_text(stored_document(db, account))), expected);
        EXPECT_EQ(*encode_teams_state(*load_teams_state(db, account)), expected);
    }
    EXPECT_EQ(ledger_rows(db), (std::vector<std::pair<std::int64_t, std::string>>{
                                   {1, std::string(kVersion1Checksum)}, {2, std::string(kVersion2Checksum)},
                                   {3, std::string(kVersion3Checksum)}}));
}

TEST(TeamsStateMigrations, VersionOneChecksumIgnoresLineBreaks) {
    const std::string lf =
        "CREATE TABLE IF NOT EXISTS teams_state (\n    owner_account_ref TEXT PRIMARY KEY NOT NULL,\n"
        "    state_json TEXT NOT NULL,\n    updated_at TEXT NOT NULL\n);\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(lf.size(), 152u);
    EXPECT_EQ(line_break_insensitive_migration_checksum(lf), kVersion1Checksum);
    EXPECT_EQ(line_break_insensitive_migration_checksum(crlf), kVersion1Checksum);
}

TEST(TeamsStateMigrations, EarlierChecksumLoadsAndAnEditedOneIsDrift) {
    auto db = *db::Connection::open(":memory:");
    ASSERT_TRUE(migrate_teams_schema(db).has_value());
    const auto stored = fixture_text("frontend_new_team.stored.json");
    ASSERT_TRUE(db.run("INSERT INTO teams_state (owner_account_ref, state_json, updated_at) VALUES (?1, ?2, ?3)",
                       kAccount, stored, "2026-12-02T00:00:00.000Z")
                    .has_value());

    // A workspace made by the earlier build: its row stays as it is.
    ASSERT_TRUE(db.run("UPDATE teams_schema_migrations SET checksum = ?1 WHERE version = 1", kEarlierVersion1Checksum)
                    .has_value());
    auto state = load_teams_state(db, kAccount);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(json::parse(*encode_teams_state(*state)), json::parse(stored));
    EXPECT_EQ(ledger_rows(db),
              (std::vector<std::pair<std::int64_t, std::string>>{{1, std::string(kEarlierVersion1Checksum)},
                                                                 {2, std::string(kVersion2Checksum)},
                                                                 {3, std::string(kVersion3Checksum)}}));

    ASSERT_TRUE(db.run("UPDATE teams_schema_migrations SET checksum = ?1 WHERE version = 1",
                       std::string(64, '0'))
                    .has_value());
    auto drifted = load_teams_state(db, kAccount);
    ASSERT_FALSE(drifted.has_value());
    EXPECT_EQ(drifted.error(), "Teams migration checksum drift for version 1");
}

}  // namespace
}  // namespace orvel
