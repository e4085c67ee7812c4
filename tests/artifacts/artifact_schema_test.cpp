/*
 * Exercises the artifact tables in a real SQLite file inside a temporary test workspace.
 * open_artifact_store brings the schema to version 4, recording versions in
 * artifact_schema_migrations, and the tests check a fresh set-up, a repeated one, an altered
 * checksum, a failing version and several threads opening at once. Others insert rows directly to
 * check constraints, cascades and the strict row readers. The longest stops at version 3, adds
 * old-style rows and then opens the store to see which rows are kept and which go to the
 * quarantine tables.
 */
#include "artifacts/artifact_migrations.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "artifact_test_workspace.h"
#include "artifacts/artifact_store.h"
#include "core/migration_ledger.h"

namespace orvel::artifacts {
namespace {

using testing::TestWorkspace;

// Gives strings such as "table artifact_records", sorted by name and not by type. The pattern also
// picks up the indexes SQLite creates itself, since their names contain the table's name.
std::vector<std::string> artifact_schema_objects(db::Connection& connection) {
    return connection
        .query_all("SELECT type || ' ' || name FROM sqlite_master WHERE name LIKE '%artifact%' ORDER BY name",
                   [](const db::Statement& row) { return row.column_text(0); })
        .value();
}

std::int64_t count(db::Connection& connection, const std::string& sql) {
    return connection.query_scalar<std::int64_t>(sql).value();
}

// Must stay in name order to match the query. The sqlite_autoindex entries stand for PRIMARY KEY
// and UNIQUE constraints, so losing such a constraint changes the list. Columns are not compared,
// only types and names.
const std::vector<std::string> kGoldenSchema = {
    "table artifact_blob_chunks",
    "table artifact_blob_manifests",
    "table artifact_conflicts",
    "table artifact_legacy_quarantine_blob_chunks",
    "table artifact_legacy_quarantine_blob_manifests",
    "table artifact_legacy_quarantine_conflicts",
    "table artifact_legacy_quarantine_records",
    "table artifact_legacy_quarantine_revisions",
    "table artifact_records",
    "table artifact_revisions",
    "table artifact_schema_migrations",
    "index idx_artifact_blob_chunks_owner",
    "index idx_artifact_blob_manifests_owner",
    "index idx_artifact_conflicts_owner_open",
    "index idx_artifact_legacy_quarantine_blobs_identity",
    "index idx_artifact_legacy_quarantine_records_identity",
    "index idx_artifact_records_owner_project_updated",
    "index idx_artifact_revisions_owner",
    "index sqlite_autoindex_artifact_blob_chunks_1",
    "index sqlite_autoindex_artifact_blob_manifests_1",
    "index sqlite_autoindex_artifact_conflicts_1",
    "index sqlite_autoindex_artifact_conflicts_2",
    "index sqlite_autoindex_artifact_records_1",
    "index sqlite_autoindex_artifact_revisions_1",
};

TEST(ArtifactSchema, FreshWorkspaceGetsVersionFourOnceAndTheBlobRoot) {
    TestWorkspace workspace;
    {
        // The inner block closes this store before the second open, so that one starts from what
        // is on disk.
        auto store = open_artifact_store(workspace.root());
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ(artifact_schema_objects(store->connection), kGoldenSchema);
        EXPECT_EQ(store->connection
                      .query_all("SELECT version FROM artifact_schema_migrations ORDER BY version",
                                 [](const db::Statement& row) { return row.column_int64(0); })
                      .value(),
                  (std::vector<std::int64_t>{1, 2, 3, 4}));
        // canonical needs an existing path, so this also shows that the blob directory was
        // created.
        EXPECT_EQ(store->blob_root, std::filesystem::canonical(workspace.root() / "files" / ".artifact-blobs"));
        // Temporary tables belong to the connection that made them; none may be left behind by the
        // set-up.
        EXPECT_EQ(count(store->connection, "SELECT count(*) FROM sqlite_temp_master"), 0);
    }
    auto again = open_artifact_store(workspace.root());
    ASSERT_TRUE(again.has_value()) << again.error();
    // This counter covers rows inserted, updated or deleted since the connection was opened. Zero
    // means that opening an up-to-date store changes no row, not even in the ledger.
    EXPECT_EQ(sqlite3_total_changes64(again->connection.handle()), 0);
    EXPECT_EQ(count(again->connection, "SELECT count(*) FROM artifact_schema_migrations"), 4);
    EXPECT_EQ(artifact_schema_objects(again->connection), kGoldenSchema);
}

TEST(ArtifactSchema, AlteredChecksumOfVersionTwoIsDrift) {
    TestWorkspace workspace;
    ASSERT_TRUE(open_artifact_store(workspace.root()).has_value());
    {
        auto connection = db::Connection::open(workspace.database()).value();
        ASSERT_TRUE(connection.execute("UPDATE artifact_schema_migrations SET checksum = 'x' WHERE version = 2"));
        // With versions 2, 3 and 4 all altered, the error still names 2, so the lowest mismatch is
        // the one reported.
        ASSERT_TRUE(connection.execute("UPDATE artifact_schema_migrations SET checksum = 'y' WHERE version IN (3, 4)"));
    }
    // The second attempt shows that a refused open does not repair or rewrite the ledger.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto store = open_artifact_store(workspace.root());
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error(), "artifact migration checksum drift for version 2");
    }
    // The workspace initialisation runs the same set-up.
    auto connection = db::Connection::open(workspace.database()).value();
    EXPECT_EQ(migrate_artifact_store(connection).error(), "artifact migration checksum drift for version 2");
}

// A version that fails (its ledger row, then its script) is rolled back and its
// failure is the database's text alone; the versions before it stay applied.
TEST(ArtifactSchema, AFailedVersionIsTheDatabasesTextAlone) {
    TestWorkspace workspace;
    auto connection = db::Connection::open(workspace.database()).value();
    // Creates the ledger table by hand because the trigger needs it to exist before the first
    // migration. The trigger refuses only the row for version 3, so versions 1 and 2 go through
    // and two rows remain.
    ASSERT_TRUE(connection.execute(
        "CREATE TABLE artifact_schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT NULL, "
        "applied_at TEXT NOT NULL); CREATE TRIGGER refuse BEFORE INSERT ON artifact_schema_migrations "
        "WHEN NEW.version = 3 BEGIN SELECT RAISE(ABORT, 'ledger refused'); END"));
    EXPECT_EQ(migrate_artifact_store(connection).error(), "ledger refused");
    EXPECT_EQ(count(connection, "SELECT count(*) FROM artifact_schema_migrations"), 2);
    // With the trigger gone version 3 succeeds. The view occupies a name that version 4 writes to,
    // so that version fails in its script, after its ledger row was added. The count of 3 shows
    // that this row was rolled back as well.
    ASSERT_TRUE(connection.execute("DROP TRIGGER refuse; CREATE VIEW artifact_legacy_quarantine_records AS SELECT 1"));
    const auto failed = migrate_artifact_store(connection);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot modify artifact_legacy_quarantine_records because it is a view");
    EXPECT_EQ(count(connection, "SELECT count(*) FROM artifact_schema_migrations"), 3);
}

TEST(ArtifactSchema, OwnerCheckAndCascades) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    auto& connection = store.connection;
    // The kind is stored as JSON text, so its quotes are part of the column value.
    const auto insert_record = [&](std::string_view owner, std::string_view id) {
        return connection.run(
            "INSERT INTO artifact_records (owner_account_ref, artifact_id, kind, title, tags_json, blocks_json, "
            "provenance_json, content_hash, revision, created_at, updated_at) "
            "VALUES (?1, ?2, '\"file\"', 't', '[]', '[]', '{\"sourceKind\":\"s\"}', 'h', 1, 'c', 'u')",
            owner, id);
    };
    // An owner is "account." followed by a number. Refused here are no digits, a leading zero,
    // twenty digits, a capital letter and a trailing letter; nineteen digits are still accepted
    // below.
    for (const std::string& bad : std::vector<std::string>{"account.", "account.00", "account." + std::string(20, '1'), "Account.1", "account.1x"})
        EXPECT_FALSE(insert_record(bad, "a").has_value()) << bad;
    ASSERT_TRUE(insert_record("account.1", "a"));
    // Uses the same artifact id as the row before, which works because ids are unique per owner
    // and not across the table.
    ASSERT_TRUE(insert_record("account." + std::string(19, '9'), "a"));

    ASSERT_TRUE(connection.run("INSERT INTO artifact_revisions VALUES ('account.1', 'a', 1, 'h', '{}', 'c')"));
    ASSERT_TRUE(connection.run(
        "INSERT INTO artifact_conflicts (owner_account_ref, conflict_id, artifact_id, incoming_revision, existing_hash, "
        "incoming_hash, winner_hash, rule, created_at) VALUES ('account.1', 'c1', 'a', 2, 'h', 'i', 'h', 'r', 't')"));
    // No record has this id, so the foreign key refuses the revision. It also proves that foreign
    // keys are enforced on this connection, which the cascades below depend on.
    EXPECT_FALSE(connection.run("INSERT INTO artifact_revisions VALUES ('account.1', 'missing', 1, 'h', '{}', 'c')"));
    // Removes the parent record only; the revision and the conflict must disappear through the
    // cascade. The other owner's record stays.
    ASSERT_TRUE(connection.run("DELETE FROM artifact_records WHERE owner_account_ref = 'account.1'"));
    EXPECT_EQ(count(connection, "SELECT count(*) FROM artifact_revisions"), 0);
    EXPECT_EQ(count(connection, "SELECT count(*) FROM artifact_conflicts"), 0);

    // Three bytes in chunks of two make two chunks, of 2 and 1 bytes. Only chunk 0 is stored,
    // which fits the pending status.
    ASSERT_TRUE(connection.run(
        "INSERT INTO artifact_blob_manifests VALUES ('account.1', 'b', 's', 3, 2, 2, NULL, NULL, '{}', 'pending', 'c', 'u')"));
    ASSERT_TRUE(connection.run("INSERT INTO artifact_blob_chunks VALUES ('account.1', 'b', 0, 's', 2, '/p', 'c')"));
    ASSERT_TRUE(connection.run("DELETE FROM artifact_blob_manifests"));
    EXPECT_EQ(count(connection, "SELECT count(*) FROM artifact_blob_chunks"), 0);
}

TEST(ArtifactSchema, RowReadersAreStrict) {
    TestWorkspace workspace;
    auto store = open_artifact_store(workspace.root()).value();
    ASSERT_TRUE(store.connection.run(
        "INSERT INTO artifact_records (owner_account_ref, artifact_id, kind, title, tags_json, blocks_json, "
        "provenance_json, content_hash, revision, created_at, updated_at) VALUES ('account.1', 'a', ?1, 't', "
        "'[\"x\"]', '[]', '{\"sourceKind\":\"s\"}', 'h', 1, 'c', 'u')",
        ArtifactKind_write_json(ArtifactKind::document)));
    // The column list fixes the positions that the error texts below refer to: kind is 1,
    // tags_json is 4 and revision is 12.
    const std::string select = "SELECT " + std::string(kArtifactRecordColumns) + " FROM artifact_records WHERE artifact_id = ?1";
    // Prepares a new statement for each call, so the changed row is read afresh. The result has
    // two layers: the outer one carries a failure, the inner one is empty when no row matches.
    const auto load = [&](std::string_view id) {
        auto statement = store.connection.prepare(select).value();
        return query_single_artifact_record(statement, id);
    };
    const auto stored = load("a").value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->kind, ArtifactKind::document);
    EXPECT_EQ(stored->owner_account_ref, "account.1");
    EXPECT_EQ(stored->tags, std::vector<std::string>{"x"});
    EXPECT_FALSE(load("none").value().has_value());

    // Without quotes the word is not JSON, so the kind fails to convert although the name itself
    // is valid.
    ASSERT_TRUE(store.connection.run("UPDATE artifact_records SET kind = 'document'"));
    EXPECT_TRUE(load("a").error().starts_with("Conversion error from type Text at index: 1, expected value at line 1"))
        << load("a").error();
    // Blanks around the JSON string are accepted, as they are by the text reader for kinds.
    ASSERT_TRUE(store.connection.run("UPDATE artifact_records SET kind = ' \"image\" '"));
    EXPECT_EQ(load("a").value()->kind, ArtifactKind::image);
    ASSERT_TRUE(store.connection.run("UPDATE artifact_records SET tags_json = '[1]'"));
    EXPECT_TRUE(load("a").error().starts_with(
        "Conversion error from type Text at index: 4, invalid type: integer `1`, expected a string"));
    // Repairs tags_json in the same update so that revision is the only bad column left. SQLite
    // keeps 'x' as text even in an integer column, so the reader has to check the stored type.
    ASSERT_TRUE(store.connection.run("UPDATE artifact_records SET tags_json = '[]', revision = 'x'"));
    EXPECT_EQ(load("a").error(), "Invalid column type Text at index: 12, name: revision");

    // Places a literal NULL where title belongs. The result column is then named after the
    // expression, which is why the error says "name: NULL".
    auto null_title = store.connection.prepare(
        "SELECT artifact_id, kind, NULL, project_id, tags_json, document_type, blocks_json, provenance_json, "
        "authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state, created_at, "
        "updated_at, owner_account_ref FROM artifact_records");
    ASSERT_TRUE(null_title.has_value());
    EXPECT_EQ(query_single_artifact_record(*null_title).error(), "Invalid column type Null at index: 2, name: NULL");

    auto statement = store.connection.prepare(select).value();
    // Binding more values than the statement has parameters comes back as an error and is not cut
    // short silently.
    EXPECT_EQ(query_single_artifact_record(statement, "a", "b").error(), "statement takes 1 parameters, 2 given");
}

TEST(ArtifactSchema, VersionThreeRowsWithoutAProvableOwnerAreQuarantined) {
    TestWorkspace workspace;
    {
        auto connection = db::Connection::open(workspace.database()).value();
        // Older builds wrote chunk rows with foreign keys off, so a chunk may have no manifest.
        ASSERT_TRUE(connection.execute("PRAGMA foreign_keys = OFF"));
        MigrationLedger ledger(connection, "artifact_schema_migrations", "artifact");
        ASSERT_TRUE(ledger.ensure_table());
        const auto scripts = artifact_schema_scripts();
        // Versions count from 1 and the script array from 0, so version 3 uses scripts[2].
        // Stopping there leaves the database as it was before owners became part of the keys.
        for (std::int64_t version = 1; version <= 3; ++version)
            ASSERT_TRUE(ledger.apply_step({.version = version, .sql = scripts[static_cast<std::size_t>(version - 1)]}));
        // The rows cover the possible outcomes. 'nobody' has no owner, 'zero' has one with a
        // leading zero, and 'kept' is valid. 'orphan' has revisions and conflicts under a valid
        // owner but no record. The chunks belong to a manifest with an owner, to one without, and
        // to none at all.
        const auto inserted = connection.execute(R"sql(
INSERT INTO artifact_records (artifact_id, kind, title, tags_json, blocks_json, provenance_json, content_hash,
  revision, created_at, updated_at, owner_account_ref) VALUES
  ('nobody', '"file"', 't', '[]', '[]', '{}', 'h', 1, 'c', 'u', NULL),
  ('zero', '"file"', 't', '[]', '[]', '{}', 'h', 1, 'c', 'u', 'account.0123'),
  ('kept', '"file"', 't', '[]', '[]', '{}', 'h', 1, 'c', 'u', 'account.42');
INSERT INTO artifact_revisions (artifact_id, revision, content_hash, record_json, created_at, owner_account_ref) VALUES
  ('kept', 1, 'h', '{}', 'c', 'account.42'),
  ('orphan', 1, 'h', '{}', 'c', 'account.42'),
  ('nobody', 1, 'h', '{}', 'c', NULL);
INSERT INTO artifact_conflicts (conflict_id, artifact_id, incoming_revision, existing_hash, incoming_hash,
  winner_hash, rule, created_at, status, resolution, resolved_at, owner_account_ref) VALUES
  ('c1', 'kept', 2, 'h', 'i', 'i', 'revision-hash-order', 't', 'resolved', 'keep-current', 'r', 'account.42'),
  ('c2', 'orphan', 2, 'h', 'i', 'i', 'revision-hash-order', 't', 'open', NULL, NULL, 'account.42');
INSERT INTO artifact_blob_manifests (blob_id, sha256, byte_length, chunk_size, chunk_count, manifest_json, status,
  created_at, updated_at, owner_account_ref) VALUES
  ('owned', 's', 3, 2, 2, '{}', 'complete', 'c', 'u', 'account.42'),
  ('unowned', 's', 3, 2, 2, '{}', 'complete', 'c', 'u', NULL);
INSERT INTO artifact_blob_chunks (blob_id, chunk_index, sha256, byte_length, stored_path, created_at) VALUES
  ('owned', 0, 's', 2, '/anywhere/0', 'c'),
  ('unowned', 0, 's', 2, '/anywhere/1', 'c'),
  ('stray', 0, 's', 2, '/anywhere/2', 'c');
)sql");
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
    }
    // Applies version 4 to the rows above, which is the step under test.
    auto store = open_artifact_store(workspace.root());
    ASSERT_TRUE(store.has_value()) << store.error();
    auto& connection = store->connection;
    const auto rows = [&](const std::string& sql) {
        return connection.query_all(sql, [](const db::Statement& row) { return row.column_text(0); }).value();
    };
    using Rows = std::vector<std::string>;
    EXPECT_EQ(rows("SELECT artifact_id || ' ' || owner_account_ref FROM artifact_records"), Rows{"kept account.42"});
    // Joining NULL to a string gives NULL in SQL, so coalesce is needed for rows without an owner.
    // The malformed owner is kept in the quarantined row, but the reason is the same as for a
    // missing one.
    EXPECT_EQ(rows("SELECT artifact_id || ' ' || coalesce(owner_account_ref, '-') || ' ' || quarantine_reason "
                   "FROM artifact_legacy_quarantine_records ORDER BY artifact_id"),
              (Rows{"nobody - missing-authenticated-owner", "zero account.0123 missing-authenticated-owner"}));
    EXPECT_EQ(rows("SELECT artifact_id FROM artifact_revisions"), Rows{"kept"});
    // The reasons differ by what is lacking: 'nobody' has no owner, while 'orphan' has a valid
    // owner but no record to belong to.
    EXPECT_EQ(rows("SELECT artifact_id || ' ' || quarantine_reason FROM artifact_legacy_quarantine_revisions "
                   "ORDER BY artifact_id"),
              (Rows{"nobody missing-authenticated-owner", "orphan owner-record-binding-missing"}));
    // The resolved conflict keeps its status, resolution and time, so settled conflicts do not
    // reopen.
    EXPECT_EQ(rows("SELECT conflict_id || ' ' || status || ' ' || resolution || ' ' || resolved_at FROM artifact_conflicts"),
              Rows{"c1 resolved keep-current r"});
    EXPECT_EQ(rows("SELECT conflict_id || ' ' || quarantine_reason FROM artifact_legacy_quarantine_conflicts"),
              Rows{"c2 owner-record-binding-missing"});
    // The manifest was 'complete' before. Its only chunk is quarantined, so it goes back to
    // pending.
    EXPECT_EQ(rows("SELECT blob_id || ' ' || status FROM artifact_blob_manifests"), Rows{"owned pending"});
    EXPECT_EQ(rows("SELECT blob_id || ' ' || quarantine_reason FROM artifact_legacy_quarantine_blob_manifests"),
              Rows{"unowned missing-authenticated-owner"});
    EXPECT_EQ(count(connection, "SELECT count(*) FROM artifact_blob_chunks"), 0);
    // Even the chunk of the valid manifest is moved, because of its old storage path. Chunks were
    // inserted without an owner, so account.42 here comes from the manifest. A missing manifest
    // and one without an owner share a reason.
    EXPECT_EQ(rows("SELECT blob_id || ' ' || coalesce(owner_account_ref, '-') || ' ' || quarantine_reason "
                   "FROM artifact_legacy_quarantine_blob_chunks ORDER BY blob_id"),
              (Rows{"owned account.42 legacy-unscoped-storage-path", "stray - manifest-missing-authenticated-owner",
                    "unowned - manifest-missing-authenticated-owner"}));
    // The time is UTC with milliseconds, for example 2024-01-02T03:04:05.678Z.
    for (const auto& at : rows("SELECT quarantined_at FROM artifact_legacy_quarantine_records"))
        EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << at;
    // SQLite lists rows whose parent is missing here. Zero means the stray rows written with
    // foreign keys off are gone from the live tables.
    EXPECT_EQ(count(connection, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    // An upgraded database has to end with the same objects as a fresh one.
    EXPECT_EQ(artifact_schema_objects(connection), kGoldenSchema);
}

TEST(ArtifactSchema, ParallelFirstOpensAllSucceed) {
    TestWorkspace workspace;
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    // Each thread writes only to its own element of a vector that is already at full size, so no
    // lock is needed. The index is captured by copy because the loop variable changes while
    // threads run.
    for (std::size_t i = 0; i < errors.size(); ++i)
        threads.emplace_back([&, i] {
            auto store = open_artifact_store(workspace.root());
            if (!store) errors[i] = store.error();
        });
    // Joining comes first, since the threads refer to local variables and errors may be read only
    // once they have finished.
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors) EXPECT_EQ(error, "");
    auto connection = db::Connection::open(workspace.database()).value();
    // Four rows mean that no version was left out or recorded twice, however the threads
    // interleaved.
    EXPECT_EQ(count(connection, "SELECT count(*) FROM artifact_schema_migrations"), 4);
}

}  // namespace
}  // namespace orvel::artifacts
