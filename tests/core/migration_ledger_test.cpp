#include "core/migration_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fixtures/temp_folder.h"

#include "core/sha256.h"

namespace orvel {
namespace {

class MigrationLedgerTest : public ::testing::Test {
protected:
    db::Connection db = *db::Connection::open(":memory:");
    MigrationLedger ledger{db, "demo_schema_migrations", "Demo"};

    void SetUp() override { ASSERT_TRUE(ledger.ensure_table()); }
    std::int64_t rows() { return *db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM demo_schema_migrations"); }
};

TEST_F(MigrationLedgerTest, AppliesOnceAndRecordsTheChecksum) {
    constexpr std::string_view sql = "CREATE TABLE t (x INTEGER);\n";
    EXPECT_EQ(ledger.apply_step({.version = 1, .sql = sql}).value(), MigrationOutcome::applied);
    EXPECT_EQ(ledger.apply_step({.version = 1, .sql = sql}).value(), MigrationOutcome::already_recorded);
    EXPECT_EQ(ledger.recorded_checksum(1).value(), sha256_hex(sql));
    EXPECT_EQ(ledger.recorded_checksum(2).value(), std::nullopt);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(db.query_scalar<std::string>("SELECT applied_at FROM demo_schema_migrations")->size(), 24u);
}

TEST_F(MigrationLedgerTest, AppliedAtKeepsWholeSecondsWhenAsked) {
    ledger.set_applied_at_precision(MigrationTimePrecision::whole_seconds);
    ASSERT_TRUE(ledger.apply_step({.version = 1, .sql = "CREATE TABLE t (x INTEGER);"}));
    const auto applied_at = db.query_scalar<std::string>("SELECT applied_at FROM demo_schema_migrations").value();
    EXPECT_EQ(applied_at.size(), 20u) << applied_at;
    EXPECT_EQ(applied_at.find('.'), std::string::npos) << applied_at;
    EXPECT_TRUE(applied_at.ends_with('Z')) << applied_at;
}

TEST_F(MigrationLedgerTest, ChangedTextIsDriftAndRunsNothing) {
    ASSERT_TRUE(ledger.apply_step({.version = 1, .sql = "CREATE TABLE t (x INTEGER);"}));
    // A trailing line end is part of the text.
    auto drift = ledger.apply_step({.version = 1, .sql = "CREATE TABLE t (x INTEGER);\n"});
    ASSERT_FALSE(drift);
    EXPECT_EQ(drift.error(), "Demo migration checksum drift for version 1");
    static constexpr std::string_view earlier[] = {"0000"};
    ASSERT_TRUE(db.execute("UPDATE demo_schema_migrations SET checksum = '0000'"));
    EXPECT_EQ(ledger.apply_step({.version = 1, .sql = "x", .earlier_checksums = earlier}).value(),
              MigrationOutcome::already_recorded);
}

// An area may fix its own failure texts and record one checksum for a text held
// with CR LF or LF line breaks; the shared defaults stay as they are.
TEST_F(MigrationLedgerTest, AreaTextsAndLineBreakInsensitiveChecksums) {
    EXPECT_EQ(line_break_insensitive_migration_checksum("a\r\nb\rc\n"), sha256_hex("a\nb\nc\n"));
    EXPECT_NE(migration_checksum("a\r\nb\n"), migration_checksum("a\nb\n"));

    MigrationLedger area{db, "demo_schema_migrations", "Demo"};
    area.with_texts({.apply = "Unable to apply Demo migration: "}).with_line_break_insensitive_checksums();
    ASSERT_TRUE(area.apply_step({.version = 1, .sql = "CREATE TABLE t (\n  x INTEGER\n);\n"}));
    EXPECT_EQ(area.apply_step({.version = 1, .sql = "CREATE TABLE t (\r\n  x INTEGER\r\n);\r\n"}).value(),
              MigrationOutcome::already_recorded);
    EXPECT_EQ(area.recorded_checksum(1).value(), sha256_hex("CREATE TABLE t (\n  x INTEGER\n);\n"));
    EXPECT_EQ(area.apply_step({.version = 2, .sql = "INSERT INTO nowhere VALUES (1);"}).error(),
              "Unable to apply Demo migration: no such table: nowhere");
    // The shared ledger still hashes the bytes as they are.
    EXPECT_EQ(ledger.apply_step({.version = 1, .sql = "CREATE TABLE t (\r\n  x INTEGER\r\n);\r\n"}).error(),
              "Demo migration checksum drift for version 1");
}

TEST_F(MigrationLedgerTest, FailureRollsBackTheWholeVersion) {
    int before_calls = 0;
    auto failing = ledger.apply_step({.version = 1,
                                      .sql = "CREATE TABLE t (x INTEGER); INSERT INTO nowhere VALUES (1);",
                                      .before = [&](db::Connection& c) {
                                          ++before_calls;
                                          return c.execute("CREATE TABLE prepared (y INTEGER)");
                                      }});
    ASSERT_FALSE(failing);
    EXPECT_TRUE(failing.error().starts_with("Unable to apply Demo migration 1: no such table: nowhere"))
        << failing.error();
    EXPECT_EQ(before_calls, 1);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(*db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('t', 'prepared')"), 0);

    auto after_fails = ledger.apply_step(
        {.version = 2, .sql = "CREATE TABLE u (x INTEGER);", .after = [](db::Connection&) -> Status { return fail("nope"); }});
    EXPECT_EQ(after_fails.error(), "nope");
    EXPECT_EQ(*db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'u'"), 0);
    // The connection is usable again: no transaction was left open.
    EXPECT_TRUE(db.execute("BEGIN; COMMIT;"));
}

TEST_F(MigrationLedgerTest, DeferredForeignKeysAreCheckedAtCommit) {
    ASSERT_TRUE(db.execute("PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE child (id INTEGER, parent_id INTEGER REFERENCES parent(id));"));
    auto broken = ledger.apply_step(
        {.version = 1, .sql = "INSERT INTO child VALUES (1, 99);", .defer_foreign_keys = true});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Unable to commit Demo migration 1: ")) << broken.error();
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(ledger.apply_step({.version = 1,
                                   .sql = "INSERT INTO child VALUES (1, 99); INSERT INTO parent VALUES (99);",
                                   .defer_foreign_keys = true}));
}

TEST(MigrationLedgerRace, OpenerThatLostTheRaceFindsTheVersionDone) {
    testing::TempFolder folder;
    const auto path = folder.path() / "race.db";
    auto winner = *db::Connection::open(path);
    auto loser = *db::Connection::open(path);
    ASSERT_TRUE(winner.execute("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(loser.set_busy_timeout(5000));
    constexpr std::string_view sql = "CREATE TABLE t (x INTEGER);";
    MigrationLedger winner_ledger(winner, "demo_schema_migrations", "Demo");
    ASSERT_TRUE(winner_ledger.ensure_table());

    // The winner holds the write lock while the loser has already read "no row".
    ASSERT_TRUE(winner.execute("BEGIN IMMEDIATE"));
    auto lost = std::async(std::launch::async, [&] {
        MigrationLedger ledger(loser, "demo_schema_migrations", "Demo");
        return ledger.apply_step({.version = 1, .sql = sql});
    });
    // Nothing shows the loser waiting inside SQLite's busy handler; had it come late, it
    // reads the committed row and the outcome is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(winner.execute(sql));
    ASSERT_TRUE(winner.run("INSERT INTO demo_schema_migrations VALUES (1, ?1, 'now')", migration_checksum(sql)));
    ASSERT_TRUE(winner.execute("COMMIT"));

    auto outcome = lost.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, MigrationOutcome::already_recorded);
}

}  // namespace
}  // namespace orvel
