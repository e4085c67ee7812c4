#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/migration_ledger.h"
#include "teams/teams_state.h"
#include "teams/teams_state_store.h"
#include "test_paths.h"

namespace orvel {
namespace {

using nlohmann::json;

constexpr std::string_view kVersion1Checksum = "3200efb3957e240ef9d8ffbd2090d24faece8e2f6dee35d5fda3b3dc1b3901d7";
constexpr std::string_view kEarlierVersion1Checksum = "eabb1a4b1395f5aedd5c69a50c08e4b83a7ee478cbe9d317f6571937f0179547";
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
        const auto text = *db.query_scalar<std::string>("SELECT state_json FROM teams_state");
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

std::vector<std::pair<std::int64_t, std::string>> ledger_rows(db::Connection& db) {
    return *db.query_all("SELECT version, checksum FROM teams_schema_migrations ORDER BY version",
                         [](const db::Statement& row) {
                             return std::pair<std::int64_t, std::string>(row.column_int64(0), row.column_text(1));
                         });
}

std::int64_t state_rows(db::Connection& db) {
    return *db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_state");
}

TEST(TeamsStateMigrations, FreshDatabaseRecordsVersionOneAndStoresNothingOnRead) {
    auto db = *db::Connection::open(":memory:");
    auto state = load_teams_state(db, kAccount);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*encode_teams_state(*state),
              R"({"schemaVersion":1,"activeTeamId":null,"intake":null,"teams":[],)"
              R"("outcomeLedger":{"schemaVersion":1,"entries":[]},"dispatchAuthorities":[],"dispatchAcknowledgments":[]})");
    ASSERT_TRUE(load_teams_state(db, kAccount).has_value());
    EXPECT_EQ(ledger_rows(db), (std::vector<std::pair<std::int64_t, std::string>>{{1, std::string(kVersion1Checksum)}}));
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
              (std::vector<std::pair<std::int64_t, std::string>>{{1, std::string(kEarlierVersion1Checksum)}}));

    ASSERT_TRUE(db.run("UPDATE teams_schema_migrations SET checksum = ?1 WHERE version = 1",
                       std::string(64, '0'))
                    .has_value());
    auto drifted = load_teams_state(db, kAccount);
    ASSERT_FALSE(drifted.has_value());
    EXPECT_EQ(drifted.error(), "Teams migration checksum drift for version 1");
}

}  // namespace
}  // namespace orvel
