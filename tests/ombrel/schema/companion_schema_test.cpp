// The companion-store runner: its checksums, the 19 versions on a new store, on
// a store a version 1-7 build left (made with the sqlite3 program) and on one the
// build before versioned checksums wrote, and two openers at once.
#include "ombrel/schema/ombrel_schema_migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/migration_ledger.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/pellion/pellion_bridge_migrations.h"
#include "ombrel/schema/companion_schema_ledger.h"
#include "ombrel/schema/companion_schema_versions.h"
#include "ombrel/schema/companion_store_tables.h"
#include "fixtures/legacy_companion_store/legacy_companion_store.h"
#include "test_paths.h"
#include "workspace/main_schema.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// The text has to begin with the word INSERT: open() replaces its first six characters to get a
// form that can be repeated.
constexpr std::string_view kSignedIn7 =
    "INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at) "
    "VALUES ('default', 'signed_in', 7, '', 1, '2026-01-01T00:00:00Z')";

// Turns each row into one string with '|' between columns and NULL spelled out, so 1, NULL and ''
// become "1|NULL|". Several tests cut these strings at a '|' again, which works because the values
// they cut hold none.
std::vector<std::string> schema_rows(db::Connection& db, std::string_view sql) {
    return db.query_all(sql, [](const db::Statement& r) {
                 std::string row;
                 for (int i = 0; i < r.column_count(); ++i) row += (i ? "|" : "") + r.column_optional_text(i).value_or("NULL");
                 return row;
             })
        .value();
}

// Tables with their columns, and indexes with their table, kind and columns.
std::map<std::string, std::string> schema_of(db::Connection& db) {
    // The map is keyed "table x" or "index y" with a text of the details as value, so two stores
    // can be compared with ==. Triggers, CHECK constraints and the condition of a partial index
    // are not part of it, and a difference there goes unseen.
    std::map<std::string, std::string> shape;
    for (const auto& table : schema_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        std::string columns;
        // Type, NOT NULL, default and key position are all included, and columns are joined in
        // table order. A column added at the end in one store and in the middle in another
        // therefore counts as a difference.
        for (const auto& c : schema_rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"))
            columns += c + ";";
        for (const auto& f : schema_rows(db, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('" + table + "')"))
            columns += "fk " + f + ";";
        shape["table " + table] = columns;
        // The list includes the sqlite_autoindex entries SQLite makes for keys, so a key declared
        // in the table and one kept as a separate index show up as different shapes.
        for (const auto& index : schema_rows(db, "SELECT name, \"unique\", partial FROM pragma_index_list('" + table + "')")) {
            // The row starts with the index name, so "idx_a|0|0" is cut to "idx_a" for the next
            // query.
            const auto name = index.substr(0, index.find('|'));
            std::string cols;
            // key = 1 keeps the indexed columns and leaves out the extra ones, such as the rowid,
            // that SQLite stores with each entry.
            for (const auto& c : schema_rows(db, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + name + "') WHERE key = 1"))
                cols += c + ",";
            shape["index " + name] = table + " " + index + " " + cols;
        }
    }
    return shape;
}

// Holds one store folder and one credential store for a test, while open() hands out a new
// connection each time. A test can thus reopen the same store, or open it twice at once, with the
// same saved keys.
class OmbrelCompanionSchema : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(folder_.path() / "system"); }

    // Uses EXPECT because gtest's fatal assertions need a function that returns void. The busy
    // timeout makes a connection wait for another's lock, which TwoOpenersAtOnceBothSucceed needs.
    WorkspaceDatabase open(bool with_account = true) {
        auto db = open_workspace_db(folder_.path());
        EXPECT_TRUE(db) << db.error();
        EXPECT_TRUE(db->set_busy_timeout(5000));
        EXPECT_TRUE(db->execute(main_schema_batch()));
        // Gives "INSERT OR IGNORE INTO account_state ...", so opening a store a second time keeps
        // the account row it already has.
        if (with_account) { EXPECT_TRUE(db->execute(std::string(kSignedIn7).replace(0, 6, "INSERT OR IGNORE"))); }
        return std::move(*db);
    }
    // through_version ends the run early, which lets a test stop at an older version, change the
    // store and carry on. The default of 19 is the whole list.
    OmbrelSchemaMigrationOptions options(std::int64_t through = 19) {
        return {.credentials = credentials_, .through_version = through};
    }
    Status run(WorkspaceDatabase& db, std::int64_t through = 19) {
        return run_ombrel_schema_migrations(db, options(through));
    }
    // A store as a version 1-7 build left it, made by the sqlite3 program.
    void load_v1_7_fixture() {
        // Call this before open(): the sqlite3 program writes the old tables into the very file
        // that open() then opens.
        const auto file = (folder_.path() / "system" / "orvel.db").string();
        ASSERT_EQ(testing::run_program({"sqlite3", file, ".read " + std::string(ORVEL_COMPANION_V1_7_SQL)}), 0);
    }

    testing::TempFolder folder_{"orvel-companion-schema"};
    // One store of credentials serves every run in a test, so a repeated migration meets the key
    // saved by an earlier one.
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST(OmbrelCompanionChecksum, MatchesTheVectorsInBothLineBreakForms) {
    // The step refers to this array and does not copy it, so the array has to live as long as the
    // step does.
    constexpr MigrationColumnStep setup_code[] = {
        {"ombrel_pairing_sessions", "setup_code",
         "ALTER TABLE ombrel_pairing_sessions ADD COLUMN setup_code TEXT NOT NULL DEFAULT ''"}};
    const MigrationStep v2{.version = 2, .name = "legacy_pairing_columns", .sql = "-- v2\nSELECT 1;\n",
                           .column_steps = setup_code};
    // The same text gives one checksum with LF and another with CR LF. Both are fixed here, since
    // a ledger may hold either, depending on how the source text was stored when the row was
    // written.
    EXPECT_EQ(versioned_migration_checksum(v2, lf_line_breaks(v2.sql)),
              "261a412c89fc77a2200c202005e384cdffe24ea521fd669710dcc90e99aa6744");
    EXPECT_EQ(versioned_migration_checksum(v2, crlf_line_breaks(v2.sql)),
              "129377e5507ef0c5400a84dcf1b12b45b636a015665cf90d8b2a5310280e8133");
    // A text held with CR LF normalises to the same LF form.
    EXPECT_EQ(lf_line_breaks("-- v2\r\nSELECT 1;\r\n"), "-- v2\nSELECT 1;\n");
    // An existing CR LF is left alone and only the bare LF gains a CR, so text that already has CR
    // LF does not end up with a doubled CR.
    EXPECT_EQ(crlf_line_breaks("a\r\nb\nc"), "a\r\nb\r\nc");
    constexpr MigrationColumnStep device_id[] = {
        {"ombrel_sync_state", "last_peer_error_device_id",
         "ALTER TABLE ombrel_sync_state ADD COLUMN last_peer_error_device_id TEXT"}};
    // With an empty text the checksum rests on the remaining parts of the step, such as the column
    // step, so a version without SQL of its own can still be checked for drift.
    const MigrationStep v18{.version = 18, .name = "peer_error_device_id", .sql = "", .column_steps = device_id};
    EXPECT_EQ(versioned_migration_checksum(v18, ""),
              "aa6a012087bcbd7bd96953a787159baf3a2e7340fbaa36a2e23ea7f6a2677416");
    // The registered version 18 is that migration.
    EXPECT_EQ(versioned_migration_checksum(ombrel_companion_version(18), ""),
              "aa6a012087bcbd7bd96953a787159baf3a2e7340fbaa36a2e23ea7f6a2677416");
}

TEST_F(OmbrelCompanionSchema, ANewStoreRecordsNineteenVersionsAndNothingToClaim) {
    auto db = open();
    auto done = run(db);
    ASSERT_TRUE(done) << done.error();
    const auto ledger = schema_rows(db, "SELECT version, checksum, applied_at FROM ombrel_schema_migrations ORDER BY version");
    ASSERT_EQ(ledger.size(), 19u);
    // The time must be in whole seconds with a final Z; a fraction such as 00:00:00.000Z would not
    // match.
    const std::regex whole_second(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    auto companion = ombrel_migration_ledger(db);
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        const auto& step = ombrel_companion_version(static_cast<std::int64_t>(i + 1));
        // rfind cuts off the last column: "1|ab|2026-01-01T00:00:00Z" leaves "1|ab". As i + 1 is
        // compared with the recorded version, this also shows that the versions run from 1 to 19
        // without a gap.
        EXPECT_EQ(ledger[i].substr(0, ledger[i].rfind('|')), std::to_string(i + 1) + "|" + companion.checksum(step));
        EXPECT_TRUE(std::regex_match(ledger[i].substr(ledger[i].rfind('|') + 1), whole_second)) << ledger[i];
    }
    const std::string claim_sql =
        "SELECT claim_id, claimable_account_ref, claimed_account_ref, status, claimed_row_count, receipt_hash, "
        "started_at, completed_at, updated_at FROM ombrel_legacy_account_claims";
    const auto claim = schema_rows(db, claim_sql);
    ASSERT_EQ(claim.size(), 1u);
    // Only updated_at varies, so the rest is compared as a prefix. With no old rows the claim is
    // 'no_data' from the start, though the account that could have claimed is still recorded.
    EXPECT_TRUE(claim[0].starts_with("legacy-v8|account.7|NULL|no_data|0|NULL|NULL|NULL|")) << claim[0];
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), std::vector<std::string>{"0"});

    // The shape, the ledger with its times and the claim row are compared around a second run,
    // because the runner is called again on stores that are already up to date.
    const auto shape = schema_of(db);
    auto again = run(db);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(schema_rows(db, "SELECT version, checksum, applied_at FROM ombrel_schema_migrations ORDER BY version"), ledger);
    EXPECT_EQ(schema_rows(db, claim_sql), claim);
    EXPECT_EQ(schema_of(db), shape);
}

// Every pull reads the account's five latest conflict receipts; the conflicts are
// kept for good, so the read must not sort them all. A store migrated before the
// index existed gains it on its next run.
TEST_F(OmbrelCompanionSchema, ThePullsRecentConflictsReadWalksAnIndexInOrder) {
    auto db = open();
    ASSERT_TRUE(run(db));
    // Collects SQLite's own account of how it would run the read. The wording is searched for the
    // index name and for TEMP B-TREE, SQLite's term for a separate sorting step.
    const auto plan = [&] {
        std::string text;
        for (const auto& row : schema_rows(db,
                                           "EXPLAIN QUERY PLAN SELECT conflict_id, revision, detail_json FROM "
                                           "ombrel_continuity_conflicts WHERE owner_account_ref = 'account.7' ORDER BY "
                                           "created_at DESC LIMIT 5"))
            text += row + "\n";
        return text;
    };
    EXPECT_NE(plan().find("idx_continuity_conflicts_owner_created"), std::string::npos) << plan();
    // Using the index is not enough: it must also deliver the rows by created_at, so that LIMIT 5
    // can stop after five entries.
    EXPECT_EQ(plan().find("TEMP B-TREE"), std::string::npos) << plan();

    const std::string_view indexed =
        "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_continuity_conflicts_owner_created'";
    // Dropping the index imitates an older store. The ledger already records all 19 versions, so
    // the index has to come back from work the runner does on every run and not from a version
    // step.
    ASSERT_TRUE(db.execute("DROP INDEX idx_continuity_conflicts_owner_created"));
    ASSERT_EQ(schema_rows(db, indexed), std::vector<std::string>{"0"});
    ASSERT_TRUE(run(db));
    EXPECT_EQ(schema_rows(db, indexed), std::vector<std::string>{"1"});
}

// The companion status asks for the account's newest event, every start's Pellion
// catch-up for a trusted phone session's Pellion events, and every document save for
// the artifact outbox newest first: the ledger and the receipts only grow, so each is
// a search of an index, never a scan or a sort of all; a store migrated before the
// indexes existed gains them on its next run.
TEST_F(OmbrelCompanionSchema, TheNewestEventAPhonesPellionEventsAndAKindsReceiptsAreIndexSearches) {
    auto db = open();
    ASSERT_TRUE(run(db));
    struct Case {
        std::string_view index;
        std::string_view statement;
        bool in_index_order = false;  // read in the index's order, never sorted
    };
    // The third case is not marked as read in index order, because its ORDER BY starts with the
    // key of the JSON list and may need a sort. Its CROSS JOIN fixes the order in SQLite: the list
    // is the outer loop, and the ledger is searched once for each device in it.
    const Case cases[] = {
        {"idx_continuity_ledger_owner_occurred",
         "SELECT MAX(occurred_at) FROM ombrel_continuity_ledger WHERE owner_account_ref = 'account.7'", true},
        {"idx_continuity_receipts_owner_kind_created",
         "SELECT receipt_id, device_id, receipt_json FROM ombrel_continuity_receipts WHERE owner_account_ref = "
         "'account.7' AND kind = 'desktop-artifact-outbox' ORDER BY created_at DESC, rowid DESC",
         true},
        {"idx_continuity_ledger_owner_pellion_source",
         "SELECT s.key, l.event_id, l.revision, l.source_device_id, l.envelope_json FROM "
         "json_each('[[\"device.phone\",\"2026-01-01T00:00:00Z\"]]') AS s CROSS JOIN ombrel_continuity_ledger AS l "
         "WHERE l.owner_account_ref='account.7' AND l.entity_type='pellion' AND l.origin_product='ombrel' AND "
         "l.source_device_id=s.value->>0 AND julianday(l.received_at)>=julianday(s.value->>1) "
         "ORDER BY s.key ASC, l.received_at ASC, l.stream_sequence ASC, l.event_id ASC"},
    };
    for (const auto& c : cases) {
        std::string plan;
        for (const auto& row : schema_rows(db, "EXPLAIN QUERY PLAN " + std::string(c.statement))) plan += row + "\n";
        EXPECT_NE(plan.find(std::string(c.index)), std::string::npos) << plan;
        // The plan names a table by its alias where it has one, hence "SCAN l" for the joined
        // statement and full names for the others. A scan of the short JSON list is allowed.
        EXPECT_EQ(plan.find("SCAN l"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN ombrel_continuity_ledger"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN ombrel_continuity_receipts"), std::string::npos) << plan;
        if (c.in_index_order) {
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        }

        const std::string indexed = "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + std::string(c.index) + "'";
        // Each index is dropped in turn and must return on the next run, as in the conflicts test,
        // although no version is left to apply.
        ASSERT_TRUE(db.execute("DROP INDEX " + std::string(c.index)));
        ASSERT_EQ(schema_rows(db, indexed), std::vector<std::string>{"0"});
        ASSERT_TRUE(run(db));
        EXPECT_EQ(schema_rows(db, indexed), std::vector<std::string>{"1"}) << c.index;
    }
}

// Every write of a receipt row is logged by account and receipt id, whichever
// statement makes it, so a reader that proved the rows reads again only those
// written since; the log is kept only while exactly its own triggers stand.
TEST_F(OmbrelCompanionSchema, EveryWriteOfAReceiptRowIsLoggedInTheOrderWritten) {
    auto db = open();
    ASSERT_TRUE(run(db));
    // The check has to hold on a newly migrated store first, or the refusals further down would
    // prove nothing.
    ASSERT_TRUE(continuity_receipt_changes_are_logged(db).value());
    // The log's own first entry.
    ASSERT_EQ(schema_rows(db, "SELECT owner_account_ref, receipt_id FROM ombrel_continuity_receipt_changes"),
              std::vector<std::string>{"|"});
    constexpr std::string_view kRow =
        "INSERT INTO ombrel_continuity_receipts VALUES ('account.7', 'receipt.{}', 'request', 'device', "
        "'desktop-artifact-outbox', 'queued', 'sealed', '2026-01-01T00:00:00Z')";
    // Puts the id in place of {}: row("a") writes 'receipt.a'. The text keeps INSERT as its first
    // six characters, which the cases replace with other forms.
    const auto row = [&](std::string_view id) { return std::regex_replace(std::string(kRow), std::regex("\\{\\}"), std::string(id)); };
    struct Case {
        std::string what;
        std::string statement;
        std::vector<std::string> logged;  // account|receipt id, in the order written
    };
    // The cases form a chain on a single row, so their order matters. The row is
    // account.7|receipt.a until it moves to account.8, then becomes account.8|receipt.b, and is
    // deleted last. An update that changes the key logs the new key first and then the old one, so
    // a reader of either is told.
    const std::vector<Case> cases{
        {"an insert", row("a"), {"account.7|receipt.a"}},
        {"an insert ignored as a repeat", row("a").replace(0, 6, "INSERT OR IGNORE"), {}},
        {"an insert that replaces", row("a").replace(0, 6, "INSERT OR REPLACE"), {"account.7|receipt.a"}},
        {"an upsert", row("a") + " ON CONFLICT (owner_account_ref, receipt_id) DO UPDATE SET status = 'delivered'",
         {"account.7|receipt.a"}},
        {"a sealed text changed", "UPDATE ombrel_continuity_receipts SET receipt_json = 'other'",
         {"account.7|receipt.a"}},
        {"a row moved to another account",
         "UPDATE ombrel_continuity_receipts SET owner_account_ref = 'account.8'",
         {"account.8|receipt.a", "account.7|receipt.a"}},
        {"a receipt id changed", "UPDATE ombrel_continuity_receipts SET receipt_id = 'receipt.b'",
         {"account.8|receipt.b", "account.8|receipt.a"}},
        {"a row deleted", "DELETE FROM ombrel_continuity_receipts", {"account.8|receipt.b"}},
    };
    for (const auto& c : cases) {
        // The highest id before the statement marks where its entries start. The log's own first
        // entry matters here: with an empty log MAX would be NULL, and the comparison below would
        // match nothing.
        const auto before = schema_rows(db, "SELECT MAX(change_id) FROM ombrel_continuity_receipt_changes").at(0);
        // SQLite runs no AFTER INSERT trigger for an ignored row, so that case logs nothing. A
        // replacing insert logs its key once.
        ASSERT_TRUE(db.execute(c.statement)) << c.what;
        EXPECT_EQ(schema_rows(db, "SELECT owner_account_ref || '|' || receipt_id FROM "
                                  "ombrel_continuity_receipt_changes WHERE change_id > " + before + " ORDER BY change_id"),
                  c.logged)
            << c.what;
    }

    // Run again, nothing is added.
    const auto entries = schema_rows(db, "SELECT COUNT(*) FROM ombrel_continuity_receipt_changes");
    ASSERT_TRUE(run(db));
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_continuity_receipt_changes"), entries);
    // A repeated run must also leave the triggers in the form the check accepts.
    EXPECT_TRUE(continuity_receipt_changes_are_logged(db).value());

    // Four ways in which the log can stop being complete: a trigger is missing, has the right name
    // but another body, stands beside the expected ones, or acts on the log itself. The second
    // shows that comparing names alone would not do.
    const std::vector<std::pair<std::string, std::string>> unkept{
        {"a trigger dropped", "DROP TRIGGER trg_continuity_receipts_updated"},
        {"a trigger written otherwise",
         "DROP TRIGGER trg_continuity_receipts_updated; CREATE TRIGGER trg_continuity_receipts_updated AFTER UPDATE "
         "ON ombrel_continuity_receipts BEGIN SELECT 1; END"},
        {"a trigger beside them",
         "CREATE TRIGGER trg_other BEFORE UPDATE ON ombrel_continuity_receipts BEGIN SELECT 1; END"},
        {"a trigger on the log",
         "CREATE TRIGGER trg_other AFTER INSERT ON ombrel_continuity_receipt_changes BEGIN "
         "DELETE FROM ombrel_continuity_receipt_changes; END"},
    };
    for (const auto& [what, statement] : unkept) {
        ASSERT_TRUE(db.execute(statement)) << what;
        EXPECT_FALSE(continuity_receipt_changes_are_logged(db).value()) << what;
        // Clears both names, whichever the case used. The updated trigger goes too, because in the
        // second case it holds a foreign body under the expected name; the next run then has to
        // write it anew.
        ASSERT_TRUE(db.execute("DROP TRIGGER IF EXISTS trg_other; DROP TRIGGER IF EXISTS trg_continuity_receipts_updated"));
        // The ledger is complete, so this also shows that the triggers are restored on every run
        // and not by a version step.
        ASSERT_TRUE(run(db));
        EXPECT_TRUE(continuity_receipt_changes_are_logged(db).value()) << what;
    }
}

TEST_F(OmbrelCompanionSchema, TheAuthorityIsSeededOnceFromTheAccountRow) {
    struct Case {
        std::string_view account_row;  // values of account_state, or none
        std::string_view authority_row;  // an authority row already there, or none
        std::string_view seeded;
    };
    // The account row lists status, account id and the signed_in flag, in that order. An account
    // becomes active only in the signed-in case; 'signed_out' gives no account both with id 0 and
    // with id 42. With no account row the seed still exists but takes the current time.
    const Case cases[] = {
        {"'signed_in', 42, 1", "", "account.42|1|active|2026-01-01T00:00:00Z"},
        {"'signed_out', 0, 1", "", "NULL|1|signed_out|2026-01-01T00:00:00Z"},
        {"'signed_out', 42, 0", "", "NULL|1|signed_out|2026-01-01T00:00:00Z"},
        {"", "", "NULL|1|signed_out|fallback"},
        {"'signed_in', 42, 1", "('default', 'account.9', 4, 'active', 'kept')", "account.9|4|active|kept"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, because the seed is written once and would hide the
        // outcome of the next case.
        testing::TempFolder folder{"orvel-companion-seed"};
        std::filesystem::create_directories(folder.path() / "system");
        auto db = open_workspace_db(folder.path()).value();
        ASSERT_TRUE(db.execute(main_schema_batch()));
        if (!c.account_row.empty()) {
            ASSERT_TRUE(db.execute("INSERT INTO account_state (id, status, account_id, signed_in, message, updated_at) "
                                   "VALUES ('default', " + std::string(c.account_row) + ", '', '2026-01-01T00:00:00Z')"));
        }
        if (!c.authority_row.empty()) {
            // The statements create the authority table ahead of the runner. Clearing it first
            // leaves the given row as the only one, and revision 4 with 'kept' must then survive
            // the run.
            ASSERT_TRUE(db.execute(std::string(account_authority_statements()) +
                                   "; DELETE FROM ombrel_account_authority; INSERT INTO ombrel_account_authority "
                                   "VALUES " + std::string(c.authority_row)));
        }
        auto done = run_ombrel_schema_migrations(db, options());
        ASSERT_TRUE(done) << done.error();
        // A time taken from the clock cannot be compared exactly, so it is shown as 'fallback'.
        // The fixed account time is excluded from that rule, and 'kept' does not match the
        // pattern, so both appear as stored.
        auto seeded = schema_rows(db, "SELECT active_account_ref, authority_revision, transition_state, CASE WHEN "
                                      "updated_at GLOB '20[0-9][0-9]-*Z' AND updated_at <> '2026-01-01T00:00:00Z' "
                                      "THEN 'fallback' ELSE updated_at END FROM ombrel_account_authority");
        EXPECT_EQ(seeded, std::vector<std::string>{std::string(c.seeded)}) << c.account_row << c.authority_row;
    }
}

TEST_F(OmbrelCompanionSchema, ARowRecordedWithCrLfLineBreaksMatchesAndStays) {
    auto db = open();
    ASSERT_TRUE(run(db));
    const auto& v3 = ombrel_companion_version(3);
    const std::string crlf = versioned_migration_checksum(v3, crlf_line_breaks(v3.sql));
    // Guards the test itself: if the text of version 3 had no line breaks, both forms would give
    // one checksum and the rest would pass without proving anything.
    ASSERT_NE(crlf, ombrel_migration_ledger(db).checksum(v3));
    ASSERT_TRUE(db.run("UPDATE ombrel_schema_migrations SET checksum = ?1 WHERE version = 3", crlf));
    auto again = run(db);
    ASSERT_TRUE(again) << again.error();
    // The row is accepted and not rewritten to the LF form, so a run leaves the recorded history
    // as it was.
    EXPECT_EQ(schema_rows(db, "SELECT checksum FROM ombrel_schema_migrations WHERE version = 3"),
              std::vector<std::string>{crlf});
}

TEST_F(OmbrelCompanionSchema, OneChangedCharacterIsDriftAndLaterVersionsWait) {
    auto db = open();
    // Stopping at 11 leaves versions 12 to 19 open, so the test can see whether drift in an
    // earlier version holds them back.
    ASSERT_TRUE(run(db, 11));
    std::string recorded = schema_rows(db, "SELECT checksum FROM ombrel_schema_migrations WHERE version = 5")[0];
    // Always gives a different character: a '0' becomes '1' and anything else becomes '0'. The
    // length stays the same, so nothing but the content can reveal the change.
    recorded[10] = recorded[10] == '0' ? '1' : '0';
    ASSERT_TRUE(db.run("UPDATE ombrel_schema_migrations SET checksum = ?1 WHERE version = 5", recorded));
    auto drift = run(db);
    ASSERT_FALSE(drift);
    EXPECT_EQ(drift.error(), "Ombrel migration checksum drift for version 5 (continuity_communications_projection)");
    // Version 5 fails although it was applied long before, and version 12 is not started. Nothing
    // new is built on a store whose history does not match.
    EXPECT_EQ(schema_rows(db, "SELECT MAX(version) FROM ombrel_schema_migrations"), std::vector<std::string>{"11"});

    // A registered text, name or column step edited by one character is drift too.
    const MigrationStep& v2 = ombrel_companion_version(2);
    // The edited text is a named variable because the step only refers to it; a temporary would be
    // gone before the checksum is computed.
    const std::string sql = std::string(v2.sql) + " ";
    // Differs from the registered step by the one space between the quotes of the default.
    const MigrationColumnStep step{"ombrel_pairing_sessions", "setup_code",
                                   "ALTER TABLE ombrel_pairing_sessions ADD COLUMN setup_code TEXT NOT NULL DEFAULT ' '"};
    struct Edit {
        MigrationStep migration;
        std::string_view name;
    };
    // Three copies with one change each, so every refusal can be traced to the text, the name or
    // the column step.
    MigrationStep edited_sql = v2, edited_name = v2, edited_step = v2;
    edited_sql.sql = sql;
    edited_name.name = "legacy_pairing_column";
    // The registered steps cannot be edited in place, so they are copied to a vector, changed
    // there, and pointed to from the edited version. The vector has to outlive the loop below.
    std::vector<MigrationColumnStep> steps(v2.column_steps.begin(), v2.column_steps.end());
    steps[0] = step;
    edited_step.column_steps = steps;
    // The message uses the name from the step passed in, not one from the ledger, so the renamed
    // copy is reported as legacy_pairing_column.
    for (const auto& [migration, name] : {Edit{edited_sql, "legacy_pairing_columns"},
                                          Edit{edited_name, "legacy_pairing_column"},
                                          Edit{edited_step, "legacy_pairing_columns"}}) {
        // A list of one is enough: version 2 is already recorded, so the runner compares checksums
        // before it would apply anything.
        const MigrationStep list[] = {migration};
        auto refused = apply_ombrel_migrations(db, list);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Ombrel migration checksum drift for version 2 (" + std::string(name) + ")");
    }
}

TEST_F(OmbrelCompanionSchema, ColumnStepsAddOnlyTheMissingColumns) {
    auto db = open();
    // The earliest pairing sessions lacked the three secrets.
    ASSERT_TRUE(db.execute("CREATE TABLE ombrel_pairing_sessions (id TEXT PRIMARY KEY, status TEXT NOT NULL, "
                           "token_hash TEXT NOT NULL, nonce_hash TEXT NOT NULL, server_url TEXT NOT NULL, "
                           "localhost_url TEXT NOT NULL, emulator_url TEXT NOT NULL, lan_urls_json TEXT NOT NULL DEFAULT "
                           "'[]', routes_json TEXT NOT NULL DEFAULT '{}', expires_at TEXT NOT NULL, paired_device_id TEXT, "
                           "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, nonce TEXT NOT NULL DEFAULT 'kept')"));
    // Version 1 meets a pairing table that is already there and has to leave it standing, so that
    // version 2 can add what it lacks.
    ASSERT_TRUE(run(db, 2));
    const auto columns = db::table_columns(db, "ombrel_pairing_sessions").value();
    // SQLite appends added columns at the end, so nonce keeps its place and the two missing ones
    // follow it in the order of the steps.
    EXPECT_EQ(std::vector<std::string>(columns.end() - 3, columns.end()),
              (std::vector<std::string>{"nonce", "setup_code", "token"}));
    EXPECT_EQ(schema_rows(db, "SELECT dflt_value FROM pragma_table_info('ombrel_pairing_sessions') WHERE name = 'nonce'"),
              std::vector<std::string>{"'kept'"});
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_schema_migrations"), std::vector<std::string>{"2"});

    // Versions 12, 14 and 18 on a sync state that already holds their columns.
    ASSERT_TRUE(run(db));
    // ALTER TABLE ADD COLUMN rewrites the stored CREATE text, so equal text before and after means
    // that no column was added.
    const auto before = schema_rows(db, "SELECT sql FROM sqlite_master WHERE name = 'ombrel_sync_state'");
    // Makes the three versions look unapplied while their columns exist. The run has to record
    // them again without failing on a duplicate column.
    ASSERT_TRUE(db.execute("DELETE FROM ombrel_schema_migrations WHERE version IN (12, 14, 18)"));
    auto again = run(db);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(schema_rows(db, "SELECT sql FROM sqlite_master WHERE name = 'ombrel_sync_state'"), before);
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_schema_migrations"), std::vector<std::string>{"19"});
}

// The store and its main tables are made by one open() beforehand, so what the two threads compete
// for is the companion migrations.
TEST_F(OmbrelCompanionSchema, TwoOpenersAtOnceBothSucceed) {
    { auto db = open(); }
    // Each thread writes to its own element, so the array needs no lock.
    Status results[2];
    {
        // A jthread joins when it is destroyed. The enclosing block therefore ends only after both
        // runs, and the results are read after that.
        std::jthread first([&] {
            // Each thread opens its own connection, so the two meet at the database file, as two
            // separate openers would.
            auto db = open();
            results[0] = run(db);
        });
        std::jthread second([&] {
            auto db = open();
            results[1] = run(db);
        });
    }
    for (const auto& result : results) EXPECT_TRUE(result) << result.error();
    auto db = open();
    // Nineteen ledger rows and one claim row: the opener that comes second finds the work done and
    // neither repeats a version nor adds a second claim.
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_schema_migrations"), std::vector<std::string>{"19"});
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_legacy_account_claims"), std::vector<std::string>{"1"});
}

TEST_F(OmbrelCompanionSchema, AVersion1To7StoreIsScopedWithEveryRowKeptAside) {
    load_v1_7_fixture();
    auto db = open();
    // The counts have to be taken before the run. Afterwards the same names belong to new, empty
    // tables, and the old rows are found under the _legacy_v8 names.
    std::map<std::string, std::string> rows_before;
    for (auto table : kAccountScopedCompanionTables)
        rows_before[std::string(table)] = schema_rows(db, "SELECT COUNT(*) FROM " + std::string(table))[0];
    auto done = run(db);
    ASSERT_TRUE(done) << done.error();

    for (auto table : kAccountScopedCompanionTables) {
        const std::string name(table);
        EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM " + name + "_legacy_v8")[0], rows_before[name]) << name;
        // Requires the fixture to hold at least one row in every scoped table; for an empty one
        // the comparisons around this line would pass as 0 against 0. A newly scoped table needs a
        // fixture row as well.
        EXPECT_NE(rows_before[name], "0") << name;
        // The scoped table starts empty: the migration records each row as having no owner and
        // does not guess one. Handing the rows to an account is left to the claim.
        EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM " + name)[0], "0") << name;
        EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_account_quarantine WHERE source_table = '" + name +
                                "' AND reason = 'legacy_owner_missing'")[0],
                  rows_before[name])
            << name;
    }
    EXPECT_EQ(schema_rows(db, "SELECT source_key FROM ombrel_account_quarantine WHERE source_table = "
                        "'ombrel_continuity_conversation_participants'"),
              std::vector<std::string>{"v1:6331:7031"});
    // The rows set aside must not read as live access: here the device is revoked, and the checks
    // below want sessions with an end time and pairings that are expired.
    EXPECT_EQ(schema_rows(db, "SELECT state, revoked_at FROM ombrel_trusted_devices_legacy_v8"),
              std::vector<std::string>{"revoked|2026-01-01T00:00:00Z"});
    EXPECT_EQ(schema_rows(db, "SELECT revoked_at FROM ombrel_device_sessions_legacy_v8"),
              std::vector<std::string>{"2026-01-02T00:00:00.000Z"});
    // The three empty fields are empty texts, as a NULL would be printed as NULL. No pairing
    // secret remains in the old table.
    EXPECT_EQ(schema_rows(db, "SELECT status, setup_code, token, nonce FROM ombrel_pairing_sessions_legacy_v8"),
              std::vector<std::string>{"expired|||"});
    EXPECT_EQ(schema_rows(db, "SELECT status FROM ombrel_pairing_bootstraps_legacy_v8"), std::vector<std::string>{"expired"});
    EXPECT_EQ(schema_rows(db, "SELECT status FROM ombrel_devices_legacy_v8"), std::vector<std::string>{"revoked"});
    // When a table is renamed, SQLite also rewrites the foreign keys that point to it. The old
    // sessions therefore still refer to the old devices and not to the new, empty table of the
    // original name.
    EXPECT_EQ(schema_rows(db, "SELECT \"table\" FROM pragma_foreign_key_list('ombrel_device_sessions_legacy_v8')"),
              std::vector<std::string>{"ombrel_trusted_devices_legacy_v8"});
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), std::vector<std::string>{"0"});
    // Old rows exist this time, so the claim waits as 'pending', where a new store gets 'no_data'.
    EXPECT_EQ(schema_rows(db, "SELECT claimable_account_ref, status FROM ombrel_legacy_account_claims"),
              std::vector<std::string>{"account.7|pending"});

    // The same id under two owners, never twice under one.
    const std::string insert = "INSERT INTO ombrel_imported_agents (owner_account_ref, id, slug, name, runtime, role, "
                               "updated_at) VALUES (?1, 'agent.same', 's', 'n', 'r', 'o', 't')";
    // The key is now owner and id together: agent.same fits once under account.7 and once under
    // account.8, and the repeat under account.8 is refused.
    EXPECT_TRUE(db.run(insert, std::string("account.7")));
    EXPECT_TRUE(db.run(insert, std::string("account.8")));
    EXPECT_FALSE(db.run(insert, std::string("account.8")));
    // A session whose owner has no such trusted device is refused.
    EXPECT_FALSE(db.run("INSERT INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, "
                        "device_binding_key_id, scopes_json, issued_at, expires_at) VALUES ('account.7', 's', "
                        "'trust.none', 'k', '[]', 'i', 'e')"));
    ASSERT_TRUE(db.execute("DELETE FROM ombrel_imported_agents"));

    // Step by step from the version 1-7 store gives the shape of a new one.
    testing::TempFolder fresh_folder{"orvel-companion-fresh"};
    std::filesystem::create_directories(fresh_folder.path() / "system");
    // The comparison store is opened without an account row. That makes no difference, since
    // schema_of looks at the shape and not at the contents.
    auto fresh = open_workspace_db(fresh_folder.path()).value();
    ASSERT_TRUE(fresh.execute(main_schema_batch()));
    ASSERT_TRUE(run_ombrel_schema_migrations(fresh, options()));
    EXPECT_EQ(schema_of(db), schema_of(fresh));
}

TEST_F(OmbrelCompanionSchema, StepwiseFromVersion7GivesTheShapeOfANewStore) {
    auto db = open();
    // Stops just before the account scoping and resumes in a second call. Unlike the fixture
    // store, the tables are empty here, so this covers the renames with nothing to set aside.
    ASSERT_TRUE(run(db, 7));
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_schema_migrations"), std::vector<std::string>{"7"});
    ASSERT_TRUE(run(db));
    testing::TempFolder fresh_folder{"orvel-companion-fresh"};
    std::filesystem::create_directories(fresh_folder.path() / "system");
    auto fresh = open_workspace_db(fresh_folder.path()).value();
    ASSERT_TRUE(fresh.execute(main_schema_batch()));
    ASSERT_TRUE(run_ombrel_schema_migrations(fresh, options()));
    EXPECT_EQ(schema_of(db), schema_of(fresh));
}

TEST_F(OmbrelCompanionSchema, ScopingIsRefusedWhileRenamesKeepOldForeignKeys) {
    load_v1_7_fixture();
    auto db = open();
    // With this setting on, SQLite does not rewrite foreign keys in other tables on a rename. The
    // old sessions would then refer to the new device table, which is why version 8 refuses to
    // start.
    ASSERT_TRUE(db.execute("PRAGMA legacy_alter_table = ON"));
    auto refused = run(db);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Unable to apply Ombrel migration 8 (account_authority): legacy_alter_table is on"),
              std::string::npos)
        << refused.error();
    // The refusal comes before anything is renamed: no version from 8 on is recorded, and no
    // _legacy_v8 table exists.
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_schema_migrations WHERE version >= 8"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%legacy_v8'"),
              std::vector<std::string>{"0"});
    // The setting belongs to the connection, so it is switched back on the same one. The store
    // then migrates fully, which shows that the refusal left nothing half done.
    ASSERT_TRUE(db.execute("PRAGMA legacy_alter_table = OFF"));
    auto done = run(db);
    EXPECT_TRUE(done) << done.error();
}

TEST_F(OmbrelCompanionSchema, OnlyWorkspaceInitialisationAppliesTheAtRestVersion) {
    auto db = open();
    // Any other opener may apply the versions before 7 but has to stop there, so the run reports
    // the migration as incomplete although six versions were recorded.
    auto quarn_open = run_ombrel_schema_migrations(db, {.workspace_initialisation = false, .credentials = credentials_});
    ASSERT_FALSE(quarn_open);
    EXPECT_EQ(quarn_open.error(), kContinuityMigrationIncomplete);
    EXPECT_EQ(schema_rows(db, "SELECT group_concat(version) FROM ombrel_schema_migrations"),
              std::vector<std::string>{"1,2,3,4,5,6"});
    // The workspace run continues from version 7. Once that version is recorded, the same
    // restricted call succeeds, so the restriction concerns applying it and not opening the store.
    ASSERT_TRUE(run(db));
    auto later = run_ombrel_schema_migrations(db, {.workspace_initialisation = false, .credentials = credentials_});
    EXPECT_TRUE(later) << later.error();
}

TEST_F(OmbrelCompanionSchema, ASupersededAtRestRowIsAppliedAgainWithItsKey) {
    auto db = open();
    ASSERT_TRUE(run(db));
    // Any text that differs from the current checksum will do, as long as the row and the option
    // below hold the same one.
    const std::string superseded(64, 'a');
    ASSERT_TRUE(db.run("UPDATE ombrel_schema_migrations SET checksum = ?1 WHERE version = 7", superseded));
    // The this-> is needed: the new variable hides the member function of the same name within its
    // own initialiser.
    auto options = this->options();
    // Without this option the altered row would be plain drift. Naming the checksum as superseded
    // turns the mismatch into a reason to apply version 7 again.
    options.crypto.superseded_checksum = superseded;
    auto again = run_ombrel_schema_migrations(db, options);
    ASSERT_TRUE(again) << again.error();
    // The row now carries the current checksum, unlike a row with CR LF line breaks, which keeps
    // the one it has.
    EXPECT_EQ(schema_rows(db, "SELECT checksum FROM ombrel_schema_migrations WHERE version = 7"),
              std::vector<std::string>{ombrel_migration_ledger(db).checksum(ombrel_companion_version(7))});
    // The re-run registered the key it already had.
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*), SUM(status = 'active') FROM ombrel_continuity_crypto_keys"),
              std::vector<std::string>{"1|1"});
    // Applying the version again has to bring the migration state back to its end; a phase left in
    // between would show here.
    EXPECT_EQ(schema_rows(db, "SELECT phase FROM ombrel_continuity_crypto_migration_state"),
              std::vector<std::string>{"complete"});
}

TEST_F(OmbrelCompanionSchema, AnAccountBoundVersionWithoutItsStateRowStops) {
    auto db = open();
    ASSERT_TRUE(run(db));
    // The ledger still says that every version is applied, but the state row is gone. The runner
    // must not trust the ledger alone or quietly make a new row, so it stops with an error.
    ASSERT_TRUE(db.execute("DELETE FROM ombrel_account_crypto_binding_state"));
    auto refused = run(db);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityStorageUnavailable);
}

TEST_F(OmbrelCompanionSchema, AvatarsBeforeScopingStayOnlyWithAnActiveAccount) {
    for (const bool signed_in : {true, false}) {
        testing::TempFolder folder{"orvel-companion-avatars"};
        std::filesystem::create_directories(folder.path() / "system");
        auto db = open_workspace_db(folder.path()).value();
        ASSERT_TRUE(db.execute(main_schema_batch()));
        if (signed_in) { ASSERT_TRUE(db.execute(kSignedIn7)); }
        // Up to version 10 the avatar table has no owner or content type, so a row can be stored
        // in the old form. The account row goes in before this run, because the authority is
        // seeded from it once.
        ASSERT_TRUE(run_ombrel_schema_migrations(db, options(10)));
        ASSERT_TRUE(db.execute("INSERT INTO ombrel_continuity_avatar_assets (ref, byte_length, bytes, updated_at) "
                               "VALUES ('avatar.0123456789ab', 3, x'010203', 't')"));
        ASSERT_TRUE(run_ombrel_schema_migrations(db, options()));
        // With an active account the avatar gets that owner and the type image/jpeg, and its bytes
        // stay the same. Signed out, there is nobody to own it, so the table ends up empty.
        EXPECT_EQ(schema_rows(db, "SELECT owner_account_ref, ref, content_type, hex(bytes) FROM ombrel_continuity_avatar_assets"),
                  signed_in ? std::vector<std::string>{"account.7|avatar.0123456789ab|image/jpeg|010203"}
                            : std::vector<std::string>{});
    }
}

// The store the build before versioned checksums wrote: account-scoped tables
// made directly, Pellion versions recorded under the checksum of their text.
TEST_F(OmbrelCompanionSchema, AStoreOfThePreviousBuildKeepsEveryRow) {
    auto db = open();
    // The scoped tables are made directly and no version is recorded for them, so the runner later
    // meets finished tables that its ledger does not mention.
    ASSERT_TRUE(db.execute(account_authority_statements()));
    ASSERT_TRUE(ensure_companion_store_tables(db));
    MigrationLedger previous(db, "ombrel_schema_migrations", "Ombrel");
    ASSERT_TRUE(previous.ensure_table());
    for (const auto& step : pellion_bridge_migration_steps()) {
        // Name and earlier checksums are cleared on a copy, so the ledger records each step in its
        // older, unnamed form while the registered steps stay as they are.
        MigrationStep unnamed = step;
        unnamed.name = {};
        unnamed.earlier_checksums = {};
        ASSERT_TRUE(previous.apply_step(unnamed));
    }
    // Parents come before children, as a session refers to its device and a request to its
    // session. Agents and avatars use the same id under two accounts, so a run that merged or
    // reassigned owners would show up in the comparison.
    const std::vector<std::string> written = {
        "INSERT INTO ombrel_sync_state (owner_account_ref, id, contract_id, companion_route, sync_mode, pairing_status, "
        "status, updated_at, peer_callback_url) VALUES ('account.7', 'default', 'c', 'r', 'm', 'paired', 'ok', 't', "
        "'https://phone.test/cb')",
        "INSERT INTO ombrel_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
        "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
        "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
        "trusted_by_device_id) VALUES ('account.7', 'trust.1', 'device.phone', 'Phone', 'p', 'phone', 'android', "
        "'Ed25519', 'key.1', 'v', 'thumb', 'runtime.p', 'k', '1', '[]', '[\"sync.push\"]', 'trusted', 1, 't', 'd')",
        "INSERT INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
        "scopes_json, issued_at, expires_at) VALUES ('account.7', 'session.1', 'trust.1', 'k', '[]', 'i', 'e')",
        "INSERT INTO ombrel_session_requests (owner_account_ref, session_id, request_id, request_hash, accepted_at) "
        "VALUES ('account.7', 'session.1', 'request.1', 'h', 'a')",
        "INSERT INTO ombrel_imported_agents (owner_account_ref, id, slug, name, runtime, role, updated_at) VALUES "
        "('account.7', 'agent.a', 'a', 'A', 'r', 'o', 't'), ('account.8', 'agent.a', 'a', 'A8', 'r', 'o', 't')",
        "INSERT INTO ombrel_continuity_avatar_assets (owner_account_ref, ref, byte_length, bytes, updated_at) VALUES "
        "('account.7', 'avatar.000000000001', 1, x'01', 't'), ('account.8', 'avatar.000000000001', 1, x'02', 't')",
        "INSERT INTO ombrel_agent_export_scope (owner_account_ref, included_agent_ids_json, updated_at) VALUES "
        "('account.7', '[\"quarn\"]', 't')",
        "INSERT INTO pellion_activations (owner_account_ref, activation_id, conversation_id, request_event_id, "
        "canonical_content_hash, source_event_content_hash, source_device_id, trusted_session_id, trust_id, "
        "trust_revision, account_generation, native_watermark_sequence, overwatch_watermark_sequence, "
        "selected_receipt_refs_json, redaction_count, status, requested_at, updated_at) VALUES ('account.7', 'act.1', "
        "'conversation.a', 'event.a', 'h', 'h', 'device.phone', 'session.1', 'trust.1', 1, 1, 0, 0, '[]', 0, "
        "'accepted', 't', 't')",
    };
    for (const auto& sql : written) ASSERT_TRUE(db.execute(sql)) << sql;
    const std::vector<std::string> kept_tables = {
        "ombrel_sync_state", "ombrel_trusted_devices", "ombrel_device_sessions", "ombrel_session_requests",
        "ombrel_imported_agents", "ombrel_continuity_avatar_assets", "ombrel_agent_export_scope", "pellion_activations"};
    std::map<std::string, std::vector<std::string>> before;
    for (const auto& table : kept_tables) before[table] = schema_rows(db, "SELECT * FROM " + table + " ORDER BY 1, 2");
    // Taken before the run, to compare later with versions 15 to 17: their old checksums have to
    // be accepted and left in place.
    const auto pellion_rows = schema_rows(db, "SELECT version, checksum FROM ombrel_schema_migrations ORDER BY version");

    auto done = run(db);
    ASSERT_TRUE(done) << done.error();
    for (const auto& table : kept_tables)
        EXPECT_EQ(schema_rows(db, "SELECT * FROM " + table + " ORDER BY 1, 2"), before[table]) << table;
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_schema_migrations"), std::vector<std::string>{"19"});
    EXPECT_EQ(schema_rows(db, "SELECT version, checksum FROM ombrel_schema_migrations WHERE version BETWEEN 15 AND 17"),
              pellion_rows);
    // These rows already have owners, so none may be set aside as ownerless. For the same reason
    // the claim below is 'no_data' and not 'pending'.
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM ombrel_account_quarantine"), std::vector<std::string>{"0"});
    EXPECT_EQ(schema_rows(db, "SELECT claimable_account_ref, status FROM ombrel_legacy_account_claims"),
              std::vector<std::string>{"account.7|no_data"});
    EXPECT_EQ(schema_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), std::vector<std::string>{"0"});
    // The one request was written before the run, so the counter has to include rows that were
    // already there and not just later inserts.
    EXPECT_EQ(schema_rows(db, "SELECT retained FROM ombrel_session_request_counts"), std::vector<std::string>{"1"});

    // Every table and column of a new store, and its indexes but two the older
    // build named otherwise (the archive's key, and the avatars' key kept as an index).
    testing::TempFolder fresh_folder{"orvel-companion-fresh"};
    std::filesystem::create_directories(fresh_folder.path() / "system");
    auto fresh = open_workspace_db(fresh_folder.path()).value();
    ASSERT_TRUE(fresh.execute(main_schema_batch()));
    ASSERT_TRUE(run_ombrel_schema_migrations(fresh, options()));
    auto upgraded = schema_of(db);
    auto made = schema_of(fresh);
    std::vector<std::string> differences;
    // The first pass finds what is missing or different in the upgraded store. Looking up a
    // missing key adds it with an empty text, which differs from any real shape; the second pass
    // ignores such keys because the new store has them.
    for (const auto& [key, value] : made)
        if (upgraded[key] != value) differences.push_back(key);
    for (const auto& [key, value] : upgraded)
        if (!made.contains(key)) differences.push_back(key);
    // The order follows the two passes: first the avatars' key index and table as a new store has
    // them, then the two indexes found only in the upgraded one. Within each pass the map sorts
    // the names.
    EXPECT_EQ(differences, (std::vector<std::string>{
                               "index sqlite_autoindex_ombrel_continuity_avatar_assets_1",
                               "table ombrel_continuity_avatar_assets",
                               "index ux_continuity_avatar_assets_owner_1",
                               "index ux_continuity_ledger_archive_owner_1",
                           }));
}

}  // namespace
}  // namespace orvel
