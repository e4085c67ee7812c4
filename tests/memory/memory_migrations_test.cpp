#include "memory/memory_migrations.h"

#include <gtest/gtest.h>

#include "fixtures/temp_folder.h"
#include "core/busy_waiters.h"
#include "core/migration_ledger.h"
#include "memory/migrations/memory_schema_versions.h"
#include "memory/store/memory_record_store.h"

namespace orvel {
namespace {

// Opens without migrating, so a test decides what the database holds before migrate_memory_store
// sees it.
db::Connection open_plain(const std::filesystem::path& path) { return db::Connection::open(path).value(); }

std::int64_t scalar(db::Connection& db, const std::string& sql) { return db.query_scalar<std::int64_t>(sql).value(); }

// The result lists just the versions applied by that call: 1 to 8 on an empty database, then
// nothing on the second run, because the ledger already has a row for each.
TEST(MemoryMigrations, EmptyDatabaseGetsAllVersionsOnceAndNoClaimRow) {
    auto db = open_plain(":memory:");
    auto first = migrate_memory_store(db);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM memory_schema_migrations"), 8);
    auto second = migrate_memory_store(db);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->empty());
    // A per-account database has no account_state: the claim table stays empty.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM memory_legacy_claim_state"), 0);
    for (const char* table : {"memory_node_events", "memory_sealed_fields", "memory_event_collisions"})
        EXPECT_TRUE(db.has_table(table).value()) << table;
}

// Version 1 is applied with its real text, while version 2 has only a ledger row with a checksum
// that cannot match. The run has to stop there: the ledger still holds two rows, and
// memory_event_candidates, which a later version creates, does not exist.
TEST(MemoryMigrations, ChangedChecksumStopsBeforeLaterVersions) {
    auto db = open_plain(":memory:");
    MigrationLedger ledger(db, "memory_schema_migrations", "memory");
    ASSERT_TRUE(ledger.ensure_table());
    ASSERT_TRUE(ledger.apply_step({.version = 1, .sql = memory_schema_version_1}));
    ASSERT_TRUE(db.run("INSERT INTO memory_schema_migrations VALUES (2, 'changed', '2024-01-01T00:00:00.000Z')"));
    auto migrated = migrate_memory_store(db);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), "memory migration checksum drift for version 2");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM memory_schema_migrations"), 2);
    EXPECT_FALSE(db.has_table("memory_event_candidates").value());
}

// A version that fails is rolled back and its failure is the database's text
// alone, whichever statement of the version failed.
TEST(MemoryMigrations, AFailedVersionIsTheDatabasesTextAlone) {
    // The first case puts a view where version 1 expects a table, so an index statement inside the
    // version fails. In the second the version's own statements succeed and the trigger refuses
    // the ledger row, which shows that the schema change and its ledger row share one transaction.
    const std::pair<const char*, const char*> cases[] = {
        {"CREATE VIEW memory_records AS SELECT 1 AS memory_id", "views may not be indexed"},
        {"CREATE TABLE memory_schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT NULL, "
         "applied_at TEXT NOT NULL); CREATE TRIGGER refuse BEFORE INSERT ON memory_schema_migrations "
         "BEGIN SELECT RAISE(ABORT, 'ledger refused'); END",
         "ledger refused"},
    };
    for (const auto& [setup, error] : cases) {
        // Each case needs its own database, since the view or trigger of one would disturb the
        // next.
        auto db = open_plain(":memory:");
        ASSERT_TRUE(db.execute(setup)) << setup;
        auto migrated = migrate_memory_store(db);
        ASSERT_FALSE(migrated) << setup;
        EXPECT_EQ(migrated.error(), error);
        // The ledger table itself is there and can be counted, so it does not vanish with the
        // version that was rolled back.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM memory_schema_migrations"), 0) << setup;
        EXPECT_FALSE(db.has_table("memory_events").value()) << "version 1 rolled back";
    }
}

// The receipts column repair that runs after the versions fails with the
// database's text alone too.
TEST(MemoryMigrations, AFailedReceiptsColumnRepairIsTheDatabasesTextAlone) {
    auto db = open_plain(":memory:");
    ASSERT_TRUE(migrate_memory_store(db));
    // The first run recorded all versions, which leaves only the repair for the next one. Foreign
    // keys are switched off so that dropping the table is not held up by rows or tables that refer
    // to it. The view has no proof_authority column, so the repair tries to add one and SQLite
    // refuses.
    ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF; DROP TABLE memory_receipts; "
                           "CREATE VIEW memory_receipts AS SELECT 1 AS receipt_id"));
    auto migrated = migrate_memory_store(db);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), "Cannot add a column to a view");
}

TEST(MemoryMigrations, OpeningADriftedDatabaseReturnsNoConnection) {
    testing::TempFolder folder;
    const auto path = folder.path() / "orvel.db";
    {
        // This connection lives in an inner scope, so it is closed before the same file is opened
        // again below.
        auto db = open_memory_database(path);
        ASSERT_TRUE(db) << db.error();
        // Only the stored checksum changes, the schema stays intact. That alone has to be enough
        // for the next open to fail.
        ASSERT_TRUE(db->run("UPDATE memory_schema_migrations SET checksum = 'x' WHERE version = 3"));
    }
    auto reopened = open_memory_database(path);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), "memory migration checksum drift for version 3");
}

// The shared workspace database of an older installation: account_state and
// memory rows written before classification, sharing ownership and agent binding.
struct LegacyDatabase {
    // The in-memory database exists only as long as this connection, so tests work through the
    // struct's own member and keep the struct alive.
    db::Connection db = open_plain(":memory:");
    // The two flags set what the claim row later depends on: signed_in goes into account_state as
    // 1 or 0, and with_records decides whether there are any memory rows to claim.
    explicit LegacyDatabase(bool signed_in, bool with_records) {
        EXPECT_TRUE(db.execute(
            "CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER, "
            "email TEXT, display_name TEXT, session_credential_id TEXT, message TEXT NOT NULL, "
            "signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL)"));
        // Account id 42 is what the migrated claim row shows as account.42.
        EXPECT_TRUE(db.run("INSERT INTO account_state VALUES ('default', 'ok', 42, NULL, NULL, NULL, '', ?1, '')",
                           signed_in ? 1 : 0));
        MigrationLedger ledger(db, "memory_schema_migrations", "memory");
        EXPECT_TRUE(ledger.ensure_table());
        // Versions 1 and 2 run with their real text and get genuine checksums, so
        // migrate_memory_store accepts them and carries on from version 3.
        EXPECT_TRUE(ledger.apply_step({.version = 1, .sql = memory_schema_version_1}));
        EXPECT_TRUE(ledger.apply_step({.version = 2, .sql = memory_schema_version_2}));
        if (with_records) {
            // The rows cover both sides of each conversion: a standard and a sensitive record, and
            // a job with a blank agent id beside one bound to an agent. The share starts out
            // enabled with every scope, so that its reset can be seen.
            EXPECT_TRUE(db.execute(R"SQL(
                INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json,
                    provenance_json, confidence, assertion_state, revision, hlc_wall_time, hlc_counter, hlc_node_id,
                    origin_device_id, event_id, content_hash, created_at, updated_at, field_classification)
                VALUES ('memory.a', 'fact', 't', 'm', '{}', '[]', '[]', '{}', 0.5, 'active', 1,
                    '2024-01-01T00:00:00Z', 0, 'device.a', 'device.a', 'event.a', 'hash.a',
                    '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'standard'),
                    ('memory.b', 'fact', 't', 'm', '{}', '[]', '[]', '{}', 0.5, 'active', 1,
                    '2024-01-01T00:00:00Z', 0, 'device.a', 'device.a', 'event.b', 'hash.b',
                    '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'sensitive');
                INSERT INTO memory_record_versions VALUES
                    ('memory.a', 1, 'hash.a', '{"fieldClassification":"standard","memoryId":"memory.a"}', 'event.a',
                     '2024-01-01T00:00:00Z');
                INSERT INTO memory_events VALUES ('event.a', 'memory.a', 'memory.upserted', 1, 'hash.a', '{}',
                    'memory-receipt.x', '2024-01-01T00:00:00Z');
                INSERT INTO memory_agent_shares (agent_id, sharing_enabled, scopes_json, updated_at)
                    VALUES ('quarn', 1, '["all"]', '2024-01-01T00:00:00Z');
                INSERT INTO memory_cognition_jobs (job_id, kind, payload_json, input_hash, status, created_at,
                    agent_id) VALUES ('job.blank', 'refresh_freshness', '{}', 'h', 'queued', '2024-01-02T00:00:00Z',
                    '  '), ('job.bound', 'refresh_freshness', '{}', 'h', 'queued', '2024-01-02T00:00:00Z', 'quarn');
            )SQL"));
        }
    }
};

// Quarantine tightens and never loosens here: the standard record becomes restricted while the
// sensitive one keeps its class. The share is switched off and the job without an agent is closed,
// but the bound job stays queued.
TEST(MemoryMigrations, SecurityVersionQuarantinesLegacyRows) {
    LegacyDatabase legacy(true, true);
    auto& db = legacy.db;
    auto migrated = migrate_memory_store(db);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8}));
    auto classification = [&](const char* id) {
        return db.query_scalar<std::string>("SELECT field_classification FROM memory_records WHERE memory_id = ?1",
                                            std::string(id)).value();
    };
    EXPECT_EQ(classification("memory.a"), "restricted");
    EXPECT_EQ(classification("memory.b"), "sensitive");
    // The classification is also held inside the stored JSON of each record version, so changing
    // the column alone would leave the two in disagreement.
    EXPECT_EQ(db.query_scalar<std::string>("SELECT json_extract(record_json, '$.fieldClassification') "
                                           "FROM memory_record_versions").value(), "restricted");
    // The columns are joined without separators: 0 for sharing, [] for the scopes, 1 for the
    // policy revision, then the principal id.
    EXPECT_EQ(db.query_scalar<std::string>("SELECT sharing_enabled || scopes_json || policy_revision || "
                                           "updated_by_principal_id FROM memory_agent_shares").value(),
              "0[]1principal.legacy.quarantine");
    // The quarantined job takes its own creation time as completed_at, so the result does not
    // depend on when the migration runs.
    EXPECT_EQ(db.query_scalar<std::string>("SELECT status || '|' || error_text || '|' || completed_at "
                                           "FROM memory_cognition_jobs WHERE job_id = 'job.blank'").value(),
              "quarantined|legacy cognition job has no authenticated agent binding|2024-01-02T00:00:00Z");
    EXPECT_EQ(db.query_scalar<std::string>("SELECT status FROM memory_cognition_jobs WHERE job_id = 'job.bound'")
                  .value(), "queued");
    // The event from before candidates existed got an accepted, restricted candidate.
    EXPECT_EQ(db.query_scalar<std::string>("SELECT disposition || field_classification || receipt_id || "
                                           "json_extract(record_json, '$.fieldClassification') "
                                           "FROM memory_event_candidates").value(),
              "acceptedrestrictedmemory-receipt.xrestricted");
    EXPECT_EQ(db.query_scalar<std::string>("SELECT claimable_account_ref || status FROM memory_legacy_claim_state")
                  .value(), "account.42pending");
}

TEST(MemoryMigrations, ClaimRowStatusFollowsDataSignInAndRepair) {
    {
        // Signed in but without memory rows: the account is still named, and the status says there
        // is nothing to claim.
        LegacyDatabase legacy(true, false);
        ASSERT_TRUE(migrate_memory_store(legacy.db));
        EXPECT_EQ(legacy.db.query_scalar<std::string>("SELECT claimable_account_ref || status "
                                                      "FROM memory_legacy_claim_state").value(), "account.42no_data");
    }
    {
        // Signed out, the rows still wait for a claim but no account is named. In SQL, joining
        // NULL with text gives NULL, so coalesce is needed to keep the status readable.
        LegacyDatabase legacy(false, true);
        ASSERT_TRUE(migrate_memory_store(legacy.db));
        EXPECT_EQ(legacy.db.query_scalar<std::string>("SELECT coalesce(claimable_account_ref, 'none') || status "
                                                      "FROM memory_legacy_claim_state").value(), "nonepending");
    }
    {
        // Version 4 recorded under the earlier text that needs the claim repaired,
        // and without the receipts column that text lacked.
        LegacyDatabase legacy(true, true);
        MigrationLedger ledger(legacy.db, "memory_schema_migrations", "memory");
        ASSERT_TRUE(ledger.apply_step({.version = 3, .sql = memory_schema_version_3}));
        // The row is written without running any version 4 text. This particular checksum is
        // accepted where another would count as drift, so version 4 is missing from the list of
        // applied versions and the claim is marked for repair instead.
        ASSERT_TRUE(legacy.db.run("INSERT INTO memory_schema_migrations VALUES (4, ?1, '2024-01-01T00:00:00.000Z')",
                                  memory_version_4_repair_checksum));
        auto migrated = migrate_memory_store(legacy.db);
        ASSERT_TRUE(migrated) << migrated.error();
        EXPECT_EQ(*migrated, (std::vector<std::int64_t>{5, 6, 7, 8}));
        EXPECT_EQ(legacy.db.query_scalar<std::string>("SELECT status FROM memory_legacy_claim_state").value(),
                  "repair_required");
        // A count of exactly 1 shows that the column was added after the versions ran.
        EXPECT_EQ(legacy.db.query_scalar<std::int64_t>("SELECT count(*) FROM pragma_table_info('memory_receipts') "
                                                       "WHERE name = 'proof_authority'").value(), 1);
        // A later run leaves the row as it is.
        ASSERT_TRUE(legacy.db.run("UPDATE memory_legacy_claim_state SET status = 'complete'"));
        ASSERT_TRUE(migrate_memory_store(legacy.db));
        EXPECT_EQ(legacy.db.query_scalar<std::string>("SELECT status FROM memory_legacy_claim_state").value(),
                  "complete");
    }
}

// Neither accounts nor account.7 exists beforehand, so opening has to create the whole chain of
// folders. SQLite itself creates only the database file and fails when its folder is missing.
TEST(MemoryDatabaseOpening, SetsThePragmasAndCreatesTheFolder) {
    testing::TempFolder folder;
    const auto path = folder.path() / "accounts" / "account.7" / "orvel.db";
    auto db = open_memory_database(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(std::filesystem::exists(path));
    // SQLite keeps foreign key enforcement per connection, so it has to be set on each open,
    // whereas WAL mode is stored in the file.
    EXPECT_EQ(db->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(db->query_scalar<std::string>("PRAGMA journal_mode").value(), "wal");
    // A busy handler of the wrapper's own (PRAGMA busy_timeout reads 0 for it).
    EXPECT_EQ(db::busy_wait_milliseconds_for_testing(db->handle()), 5000);
    EXPECT_EQ(db->query_scalar<std::int64_t>("PRAGMA secure_delete").value(), 1);
}

TEST(MemoryDatabaseOpening, PathWithUriCharactersStaysOneFile) {
    testing::TempFolder folder;
    // Read as a URI, everything after the question mark would be options, with mode=ro asking for
    // a read-only database, and the # would start a fragment.
    const auto path = folder.path() / "odd?mode=ro#x" / "orvel.db";
    auto db = open_memory_database(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(std::filesystem::exists(path));
    // A successful write shows that mode=ro was taken as part of the folder name.
    EXPECT_TRUE(db->run("INSERT INTO memory_node_runtime_state VALUES ('k', '{}', 'now')"));
}

}  // namespace
}  // namespace orvel
