/*
 * Runs the two crypto migrations over a store seeded with plain rows and checks what they leave in
 * the tables, the migration ledger and the database files. run() plays one start of the program:
 * migration 7 seals the protected columns, then migration 9 binds the sealed values to their
 * account. Calling it again on the same database plays the next start. The failure tests upset one
 * step through the credential store, a trigger, an open reader, the free-space hook or a refused
 * commit, look at the recorded phase, remove the cause and run again. The last test feeds
 * migration 7 a store whose tables have no owner column.
 */
#include "ombrel/crypto/continuity_crypto_migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "continuity_crypto_fixture.h"
#include "core/migration_ledger.h"
#include "ombrel/schema/companion_schema_ledger.h"
#include "fixtures/temp_folder.h"
#include "fixtures/legacy_companion_store/legacy_companion_store.h"
#include "ombrel/crypto/continuity_account_reseal.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "ombrel/crypto/protected_column_list.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;

// Every protected column and every display column of a store written before
// the migration, each holding a marker that must not survive it anywhere on disk.
constexpr std::string_view kSeedSql = R"(
INSERT INTO ombrel_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, origin_product,
  stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation,
  revision, tombstone, correlation_id, causation_id, payload_json, content_hash, previous_event_hash,
  signature_algorithm, signature_key_id, signature_value, envelope_json, received_at)
VALUES ('account.7', 'evt.msg.1', 'device.phone', 'runtime.phone', 'ombrel', 'stream.a', 1, '2026-03-01T08:15:30Z', 0,
  'device.phone', '2026-03-01T08:15:30Z', 'message.1', 'conversations.messages', 'message.created', 1, 0, 'c', 'c',
  '{"domain":"conversations.messages","data":{"messageId":"message.1","text":"MARKER-LEDGER-PAYLOAD"}}', 'h', NULL,
  'Ed25519', 'k', 'v', '{"marker":"MARKER-LEDGER-ENVELOPE"}', '2026-03-01T08:15:30Z');
INSERT INTO ombrel_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, tombstone,
  hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at)
VALUES ('account.7', 'message.1', 'conversations.messages', 'evt.msg.1', 1, 0, 't', 0, 'device.phone',
  '{"marker":"MARKER-ENTITY-PAYLOAD"}', 't');
INSERT INTO ombrel_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status,
  receipt_json, created_at)
VALUES ('account.7', 'receipt.1', 'request.1', 'device.phone', 'push', 'accepted', '{"marker":"MARKER-RECEIPT"}', 't');
INSERT INTO ombrel_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key, request_hash,
  receipt_json, created_at)
VALUES ('account.7', 'device.phone', 'key.1', 'hash', '{"marker":"MARKER-IDEMPOTENCY"}', 't');
INSERT INTO ombrel_continuity_conflicts (owner_account_ref, conflict_id, entity_id, revision, candidate_event_ids_json,
  winner_event_id, rule, retained, detail_json, created_at)
VALUES ('account.7', 'conflict.1', 'message.1', 2, '[]', NULL, 'higher-revision', 1, '{"marker":"MARKER-CONFLICT"}',
  't');
INSERT INTO ombrel_continuity_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_count,
  file_name, media_type, encryption_json, manifest_json, created_at, updated_at)
VALUES ('account.7', 'blob.1', 'sha', 10, 1, 'MARKER-FILE-NAME.txt', 'text/plain',
  '{"marker":"MARKER-ENCRYPTION"}', '{"marker":"MARKER-MANIFEST"}', 't', 't');
INSERT INTO ombrel_continuity_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_count,
  file_name, media_type, encryption_json, manifest_json, created_at, updated_at)
VALUES ('account.7', 'blob.2', 'sha', 10, 1, NULL, 'text/plain', NULL, '{"size":10}', 't', 't');
INSERT INTO ombrel_continuity_messages (owner_account_ref, message_id, conversation_id, role, text,
  attachment_ids_json, stream_sequence, occurred_at, metadata_json, revision, updated_at)
VALUES ('account.7', 'message.1', 'conversation.1', 'user', 'MARKER-MESSAGE-TEXT', '["attachment.1"]', 1,
  '2026-03-01T08:15:30Z', '{"marker":"MARKER-MESSAGE-METADATA"}', 1, '2026-03-01T08:15:30Z');
INSERT INTO ombrel_continuity_contacts_agents (owner_account_ref, entity_id, kind, agent_id, display_name,
  profile_json, revision, updated_at)
VALUES ('account.7', 'agent.1', 'agent', 'agent.1', 'MARKER-DISPLAY-NAME', '{"marker":"MARKER-PROFILE"}', 1, 't');
INSERT INTO ombrel_continuity_conversations (owner_account_ref, conversation_id, entity_id, metadata_json, revision,
  updated_at)
VALUES ('account.7', 'conversation.1', 'conversation.1', '{"marker":"MARKER-CONVERSATION"}', 3, 't');
INSERT INTO ombrel_continuity_conversation_participants (owner_account_ref, conversation_id, participant_id,
  participant_json, updated_at)
VALUES ('account.7', 'conversation.1', 'agent.1', '{ "marker" : "MARKER-PARTICIPANT" }', 't');
INSERT INTO ombrel_continuity_rich_message_blocks (owner_account_ref, card_id, title, body, block_json, revision,
  updated_at)
VALUES ('account.7', 'card.1', 'MARKER-CARD-TITLE', 'MARKER-CARD-BODY', '{"marker":"MARKER-BLOCK"}', 1, 't');
INSERT INTO ombrel_continuity_tool_cards (owner_account_ref, card_id, card_json, revision, updated_at)
VALUES ('account.7', 'card.2', '{"marker":"MARKER-TOOL-CARD"}', 1, 't');
INSERT INTO ombrel_continuity_active_thinking_cards (owner_account_ref, card_id, card_json, revision, updated_at)
VALUES ('account.7', 'card.3', '{"marker":"MARKER-THINKING-CARD"}', 1, 't');
INSERT INTO ombrel_continuity_attachments (owner_account_ref, attachment_id, title, file_name, metadata_json, revision,
  updated_at)
VALUES ('account.7', 'attachment.1', 'MARKER-ATTACHMENT-TITLE', 'MARKER-ATTACHMENT-FILE', '{"marker":"MARKER-ATTACHMENT"}',
  1, 't');
INSERT INTO ombrel_continuity_receipt_projection (owner_account_ref, receipt_id, summary, artifact_ids_json,
  metadata_json, revision, updated_at)
VALUES ('account.7', 'receipt.1', 'MARKER-RECEIPT-SUMMARY', '["artifact.1"]', '{"marker":"MARKER-RECEIPT-META"}', 1,
  't');
)";

// A file that cannot be opened reads as no bytes at all, not as an error.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own folder, database and credential store. The stores outlive a call of
// run(), as they would a restart of the program.
class ContinuityCryptoMigration : public ::testing::Test {
protected:
    void SetUp() override {
        // The database files lie in system/, and sqlite creates a missing file but not a missing
        // directory.
        std::filesystem::create_directories(folder_.path() / "system");
        auto opened = open_workspace_db(folder_.path());
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
        // Kept short because ABusyCheckpointIsRecordedAndTheNextStartCompletes makes the migration
        // wait for a lock that is not released until the run has failed.
        ASSERT_TRUE(db_.set_busy_timeout(100));
        ASSERT_TRUE(ensure_companion_store_tables(db_));
        // Creating the tables leaves migration 7 unrecorded and its state table absent, so the
        // seeded rows stand in plain text until the first run().
        ASSERT_TRUE(db_.execute(kSeedSql));
    }

    Status run() {
        // Migration 7 and then 9, as the companion store's start runs them.
        ContinuityDataKeyStore keys(credentials_, true);
        // Stays empty unless migration 7 fills it. Migration 9 is told only whether it was filled,
        // that is, whether this start has already proven the fields.
        std::optional<ContinuityCryptoVerification> proven;
        // An error returns here, so migration 9 does not start on a store that migration 7 could
        // not finish.
        TRY(run_continuity_at_rest_crypto_migration(db_, keys, options_, &proven));
        return run_account_bound_crypto_migration(db_, keys, proven.has_value());
    }
    // Gives phase and diagnostic as one text, "complete/-" when the diagnostic is NULL. A query
    // that fails reads as "no table", an empty table as "no row", so a rolled back migration can
    // be told from a recorded failure.
    std::string state() {
        auto row = db_.query_optional(
            "SELECT phase || '/' || COALESCE(diagnostic_code, '-') FROM ombrel_continuity_crypto_migration_state",
            [](const db::Statement& r) { return r.column_text(0); });
        if (!row) return "no table";
        return row->value_or("no row");
    }
    std::string started_at() {
        return db_.query_scalar<std::string>("SELECT started_at FROM ombrel_continuity_crypto_migration_state")
            .value_or("");
    }
    // 1 when the version is in the ledger and 0 when it is not; -1 means the ledger itself could
    // not be read.
    std::int64_t recorded(std::int64_t version) {
        return db_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_schema_migrations WHERE version = ?1",
                                              version)
            .value_or(-1);
    }
    // Completes on the next start, keeps the first start's started_at and passes the gate after.
    void expect_next_start_completes(const std::string& first_started) {
        // The first run finishes the interrupted work. The second finds migration 7 recorded and
        // takes the gate instead, and it must leave the same state.
        auto done = run();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(state(), "complete/-");
        EXPECT_EQ(recorded(7), 1);
        EXPECT_EQ(recorded(9), 1);
        // Callers whose failed run left no state row pass an empty text, as there is no earlier
        // time to compare.
        if (!first_started.empty()) { EXPECT_EQ(started_at(), first_started); }
        auto gate = run();
        ASSERT_TRUE(gate) << gate.error();
        EXPECT_EQ(state(), "complete/-");
    }

    // Declared first and so destroyed last: the connection in db_ closes before its folder is
    // removed.
    testing::TempFolder folder_{"orvel-continuity-crypto"};
    // Shared by the key store that each run() makes anew, so keys pass from one start to the next
    // through here alone.
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    // Handed to migration 7 by each run(); a test that alters it must reset it before it expects a
    // start to complete.
    ContinuityCryptoMigrationOptions options_;
    WorkspaceDatabase db_;
};

// A store an earlier build migrated to version 9 recorded the marker with the
// columns status and completed_at: it still opens, and leaves with the current
// columns, its row and the current checksum.
TEST_F(ContinuityCryptoMigration, AnEarlierAccountBoundMarkerIsBroughtToItsCurrentColumns) {
    // A full migration comes first, so that the marker's shape and checksum are the only things
    // out of date afterwards.
    ASSERT_TRUE(run());
    const std::string earlier_sql = R"(
CREATE TABLE IF NOT EXISTS ombrel_account_crypto_binding_state (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 9),
    status TEXT NOT NULL CHECK (status = 'complete'),
    resealed_field_count INTEGER NOT NULL,
    completed_at TEXT NOT NULL
);
)";
    // Starts from the current step and swaps only the script and its list of earlier checksums.
    // The ledger then computes the checksum it would have recorded for that older script.
    MigrationStep earlier = account_bound_crypto_step();
    earlier.sql = earlier_sql;
    earlier.earlier_checksums = {};
    const auto earlier_checksum = ombrel_migration_ledger(db_).checksum(earlier);
    // If the two checksums were equal, the UPDATE below would change nothing and the test would
    // prove nothing.
    ASSERT_NE(earlier_checksum, ombrel_migration_ledger(db_).checksum(account_bound_crypto_step()));
    // Puts the older table with its one row in place of the current one. The count 18 and the time
    // are looked for again after the run.
    ASSERT_TRUE(db_.execute("DROP TABLE ombrel_account_crypto_binding_state;" + earlier_sql +
                            "INSERT INTO ombrel_account_crypto_binding_state VALUES "
                            "('default', 9, 'complete', 18, '2026-01-02T03:04:05Z');"));
    ASSERT_TRUE(db_.run("UPDATE ombrel_schema_migrations SET checksum = ?1 WHERE version = 9", earlier_checksum));

    auto opened = run();
    ASSERT_TRUE(opened) << opened.error();
    // status has become phase and completed_at has become updated_at, with the old values kept.
    // Joining the columns with || also catches a lost value, since one NULL makes the whole text
    // NULL.
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT id || '|' || migration_version || '|' || phase || '|' || "
                                            "resealed_field_count || '|' || updated_at "
                                            "FROM ombrel_account_crypto_binding_state")
                  .value_or(""),
              "default|9|complete|18|2026-01-02T03:04:05Z");
    // The run must also replace the older checksum in the ledger; otherwise the older script would
    // still be on record beside the new columns.
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT checksum FROM ombrel_schema_migrations WHERE version = 9").value(),
              ombrel_migration_ledger(db_).checksum(account_bound_crypto_step()));
    // The marker takes only its one row, in its one phase.
    EXPECT_FALSE(db_.execute("UPDATE ombrel_account_crypto_binding_state SET phase = 'staged'"));
    EXPECT_TRUE(run());

    // A marker table that cannot be read is reported as such, not as missing state.
    ASSERT_TRUE(db_.execute("ALTER TABLE ombrel_account_crypto_binding_state RENAME TO moved_marker"));
    // Version 9 is still recorded while its marker table has gone under another name.
    const auto unreadable = run();
    ASSERT_FALSE(unreadable);
    // Only the beginning is fixed; the database's own message follows it.
    EXPECT_TRUE(unreadable.error().starts_with("Unable to verify account-bound crypto state: ")) << unreadable.error();
}

TEST_F(ContinuityCryptoMigration, SealsScrubsAndBindsTheWholeStore) {
    auto done = run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(state(), "complete/-");
    EXPECT_EQ(recorded(7), 1);
    EXPECT_EQ(recorded(9), 1);
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT checksum FROM ombrel_schema_migrations WHERE version = 7").value(),
              ombrel_migration_ledger(db_).checksum(continuity_at_rest_crypto_step()));
    // The seed yields 18: two for the ledger row, one each for the entity, receipt, idempotency
    // and conflict rows, three for the two blobs (blob.2 has no encryption_json) and one for each
    // of the nine projection rows. A new seed row changes this number here and in the other tests
    // that expect it.
    EXPECT_EQ(db_.query_scalar<std::int64_t>(
                     "SELECT resealed_field_count FROM ombrel_account_crypto_binding_state WHERE phase = 'complete'")
                  .value_or(-1),
              18);

    // Every protected value is account-bound now, and the plain columns hold placeholders.
    for (const auto& [table, column] : kProtectedContinuityColumns) {
        // The prefix is 15 characters long and is compared exactly, case included. NULL columns
        // are passed over, as there is nothing in them to seal. A query that fails gives -1 and so
        // fails the check too.
        auto plain = db_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " +
                                                    std::string(column) + " IS NOT NULL AND substr(" +
                                                    std::string(column) + ", 1, 15) <> 'orvel-field:v3:'");
        EXPECT_EQ(plain.value_or(-1), 0) << table << "." << column;
    }

    // The message projection opens for its row with the provenance its event gave it.
    auto message = db_.query_one(
        "SELECT protected_json, source_entity_id, origin_device_id, text, metadata_json FROM ombrel_continuity_messages",
        [](const db::Statement& r) {
            // NULL is turned into a word so that a cleared column can be told from one holding
            // empty text.
            return std::array{r.column_text(0), r.column_text(1), r.column_text(2),
                              r.is_null(3) ? std::string("NULL") : r.column_text(3), r.column_text(4)};
        });
    ASSERT_TRUE(message);
    // The seed names neither of these columns in the message row. Their values match the entity
    // and source device of the ledger event evt.msg.1.
    EXPECT_EQ((*message)[1], "message.1");
    EXPECT_EQ((*message)[2], "device.phone");
    EXPECT_EQ((*message)[3], "NULL");
    EXPECT_EQ((*message)[4], "{}");
    ContinuityDataKeyStore keys(credentials_);
    // The binding has to repeat what the value was sealed with: table, id, the row's revision 1
    // and the device, with the account added below. A difference in one of them is meant to keep
    // the value shut.
    auto binding = projection_binding(ContinuityProjectionTable::messages, "message.1", 1, "device.phone");
    binding.account_ref = "account.7";
    auto opened = open_protected_continuity_json(keys, db_, binding, (*message)[0]);
    ASSERT_TRUE(opened) << opened.error();
    // One sealed object now holds what were three columns: the members of metadata_json, the text,
    // and the attachment ids as a real array instead of a string of JSON.
    EXPECT_EQ(*opened, nlohmann::json::parse(R"({"attachmentIds":["attachment.1"],"marker":"MARKER-MESSAGE-METADATA",)"
                                             R"("text":"MARKER-MESSAGE-TEXT"})"));

    // No marker is left in the database, its log or its shared memory.
    db_ = WorkspaceDatabase();
    const auto system = folder_.path() / "system";
    std::string bytes;
    // The raw files are searched because deleted text can linger in free pages or the log where no
    // query shows it. sqlite normally removes the log and the shared memory when the last
    // connection closes, hence the check that each exists.
    for (const char* name : {"orvel.db", "orvel.db-wal", "orvel.db-shm"})
        if (std::filesystem::exists(system / name)) bytes += file_bytes(system / name);
    // Without this, a wrong path would leave nothing to search and the next check would pass.
    ASSERT_GT(bytes.size(), 0u);
    EXPECT_EQ(bytes.find("MARKER-"), std::string::npos);
}

// A store an older build left migrates at its first start; later starts only
// check it: no value is sealed again, no migration recorded again, and a start
// that finds nothing written since the last writes nothing at all.
TEST_F(ContinuityCryptoMigration, AMigratedStoreIsOnlyCheckedByLaterStarts) {
    // Takes the stored text as it is, without opening it. Ordering by rowid keeps two calls
    // comparable value by value.
    const auto sealed_values = [&] {
        std::vector<std::string> values;
        for (const auto& [table, column] : kProtectedContinuityColumns) {
            auto column_values = db_.query_all("SELECT IFNULL(" + std::string(column) + ", 'NULL') FROM " +
                                                   std::string(table) + " ORDER BY rowid",
                                               [](const db::Statement& r) { return r.column_text(0); });
            EXPECT_TRUE(column_values) << table;
            for (auto& value : column_values.value_or(std::vector<std::string>{})) values.push_back(std::move(value));
        }
        return values;
    };
    // applied_at is part of the text, so a migration recorded again shows even when its checksum
    // is the same.
    const auto ledger = [&] {
        return db_.query_scalar<std::string>(
                     "SELECT group_concat(version || '/' || checksum || '/' || applied_at, ',') FROM "
                     "(SELECT * FROM ombrel_schema_migrations ORDER BY version)")
            .value_or("");
    };
    auto migrated = run();
    ASSERT_TRUE(migrated) << migrated.error();
    ASSERT_EQ(recorded(9), 1);
    const auto values = sealed_values();
    const auto migrations = ledger();

    for (int start = 0; start < 2; ++start) {
        // sqlite counts the rows this connection has inserted, updated or deleted since it was
        // opened. An equal count before and after a run means that it wrote no row.
        const auto changes = sqlite3_total_changes64(db_.handle());
        auto checked = run();
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(sealed_values(), values) << start;
        EXPECT_EQ(ledger(), migrations) << start;
        EXPECT_EQ(state(), "complete/-") << start;
        // The first check records how far it proved the store; the next finds nothing new.
        if (start == 1) {
            EXPECT_EQ(sqlite3_total_changes64(db_.handle()), changes);
        }
    }
}

// The plain display data the whole-store count finds is counted as the walks
// pass the rows, on every thread; a store with any of it does not pass.
TEST_F(ContinuityCryptoMigration, PlainDisplayDataLeftInAMigratedStoreFailsTheProofOnOneThreadAndOnMany) {
    auto migrated = run();
    ASSERT_TRUE(migrated) << migrated.error();
    // Each pair puts plain data into one display column and then sets the value a migrated row has
    // there: NULL for text and file name, an empty object for the profile.
    const struct {
        std::string_view plain, restore;
    } cases[] = {
        {"UPDATE ombrel_continuity_messages SET text = 'left plain'", "UPDATE ombrel_continuity_messages SET text = NULL"},
        {"UPDATE ombrel_continuity_contacts_agents SET profile_json = '{\"name\":\"Ada\"}'",
         "UPDATE ombrel_continuity_contacts_agents SET profile_json = '{}'"},
        {"UPDATE ombrel_continuity_blob_manifests SET file_name = 'plan.pdf'",
         "UPDATE ombrel_continuity_blob_manifests SET file_name = NULL"},
    };
    ContinuityDataKeyStore keys(credentials_, true);
    for (const auto& [plain, restore] : cases) {
        ASSERT_TRUE(db_.execute(plain)) << plain;
        // An UPDATE that meets no row succeeds too; the check below would then fail for a reason
        // that has nothing to do with the proof.
        ASSERT_GT(sqlite3_changes64(db_.handle()), 0) << plain;
        // With four threads the plain rows may be met on any of them, so their counts have to be
        // brought together before the verdict.
        for (const unsigned threads : {1u, 4u}) {
            // The proof is called directly and not through run(), so the outcome depends on the
            // fields alone and not on the recorded phase.
            auto proven = verify_account_bound_continuity_fields(db_, keys, threads);
            ASSERT_FALSE(proven) << plain << " on " << threads;
            EXPECT_EQ(proven.error(), continuity_verification_failed().error()) << plain << " on " << threads;
        }
        ASSERT_TRUE(db_.execute(restore)) << restore;
        for (const unsigned threads : {1u, 4u}) {
            // Passing again shows that the one plain value caused the failure and that the failed
            // proof left the store usable.
            auto proven = verify_account_bound_continuity_fields(db_, keys, threads);
            EXPECT_TRUE(proven) << plain << " restored, on " << threads << ": " << proven.error();
        }
    }
}

TEST_F(ContinuityCryptoMigration, AFailedKeyPreparationLeavesNothing) {
    // Saving the new data key fails, before there is a key to seal anything with.
    credentials_->inject_failure(CredentialOperation::store, CredentialError{CredentialErrorKind::store_unavailable, "x"});
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kContinuityKeyringUnavailable);
    // No state table, ledger row or credential is left, so the next start begins from the
    // beginning.
    EXPECT_EQ(state(), "no table");
    EXPECT_EQ(recorded(7), 0);
    EXPECT_EQ(credentials_->entry_count(), 0u);
    credentials_->clear_failures();
    expect_next_start_completes("");
}

TEST_F(ContinuityCryptoMigration, AFailedStagingRollsBackAndRemovesItsNewKey) {
    // Sealing the conflict row needs an UPDATE, which the trigger aborts. By then the new key is
    // already in the credential store.
    ASSERT_TRUE(db_.execute("CREATE TRIGGER refuse_conflict BEFORE UPDATE ON ombrel_continuity_conflicts "
                            "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kContinuityStorageUnavailable);
    // sqlite rolls back table creation along with the rows, so even the state table is gone.
    EXPECT_EQ(state(), "no table");
    EXPECT_EQ(recorded(7), 0);
    // The credential store takes no part in the database transaction, so the key must be removed
    // by a step of its own. Otherwise each failed start would leave a secret that no row refers
    // to.
    EXPECT_EQ(credentials_->entry_count(), 0u);
    // The plain text is back as seeded; losing it here would lose the data, as its key has been
    // removed.
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT detail_json FROM ombrel_continuity_conflicts").value_or(""),
              "{\"marker\":\"MARKER-CONFLICT\"}");
    ASSERT_TRUE(db_.execute("DROP TRIGGER refuse_conflict"));
    expect_next_start_completes("");
}

TEST_F(ContinuityCryptoMigration, ABusyCheckpointIsRecordedAndTheNextStartCompletes) {
    auto reader = open_workspace_db(folder_.path());
    ASSERT_TRUE(reader);
    // BEGIN alone takes no lock in sqlite. The SELECT starts the read, and its snapshot then keeps
    // the log from being fully checkpointed until COMMIT.
    ASSERT_TRUE(reader->execute("BEGIN; SELECT COUNT(*) FROM ombrel_continuity_ledger;"));
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kMigrationCheckpointFailed);
    // Unlike a failed staging, this failure leaves a state row: the sealed values are already
    // committed, and only the steps after them are outstanding.
    EXPECT_EQ(state(), "repair_required/continuity_crypto.migration_checkpoint_failed");
    EXPECT_EQ(recorded(7), 0);
    const std::string started = started_at();
    // An empty text would switch off the started_at comparison in expect_next_start_completes().
    ASSERT_FALSE(started.empty());
    ASSERT_TRUE(reader->execute("COMMIT"));
    *reader = WorkspaceDatabase();
    expect_next_start_completes(started);
}

TEST_F(ContinuityCryptoMigration, TooLittleFreeDiskIsReportedBeforeCompacting) {
    // Reports 1024 free bytes whatever the disk holds, so the shortage needs no full disk.
    options_.free_space = [](const std::filesystem::path&) -> Result<std::uintmax_t> { return 1024; };
    auto failed = run();
    ASSERT_FALSE(failed);
    // The general storage text comes first and the missing amount after it, so the beginning and
    // the detail are checked apart.
    EXPECT_TRUE(failed.error().starts_with(kContinuityStorageUnavailable)) << failed.error();
    EXPECT_NE(failed.error().find("more bytes of free disk space"), std::string::npos) << failed.error();
    // The recorded code is narrower than the returned error: it names the compacting step.
    EXPECT_EQ(state(), "repair_required/continuity_crypto.migration_vacuum_failed");
    const std::string started = started_at();
    // Brings back the default free-space check; with the hook still in place the next start would
    // fail in the same way.
    options_ = {};
    expect_next_start_completes(started);
}

// The commit hook is armed by a trigger on the ledger row of migration 7 and
// refuses that one COMMIT.
bool commit_refused = false;
// A commit hook is not told what is being committed. This SQL function, called from the trigger,
// marks the transaction that matters.
void arm_commit_refusal(sqlite3_context* context, int, sqlite3_value**) {
    commit_refused = true;
    sqlite3_result_null(context);
}
// A value other than zero makes sqlite turn the COMMIT into a rollback. The flag is cleared first,
// so only one commit is refused and the migration can still commit the record of its failure.
int refuse_armed_commit(void*) {
    if (!commit_refused) return 0;
    commit_refused = false;
    return 1;
}

TEST_F(ContinuityCryptoMigration, ARefusedCompletionIsRecordedAndTheNextStartCompletes) {
    ASSERT_EQ(sqlite3_create_function(db_.handle(), "arm_commit_refusal", 0, SQLITE_UTF8, nullptr, arm_commit_refusal,
                                      nullptr, nullptr),
              SQLITE_OK);
    // The trigger below needs the ledger table to exist already, and no migration has been run at
    // this point.
    ASSERT_TRUE(MigrationLedger(db_, "ombrel_schema_migrations", "Ombrel").ensure_table());
    // A TEMP trigger belongs to this connection, as the function it calls does, and is not stored
    // in the database file. The WHEN clause leaves the rows of other versions alone.
    ASSERT_TRUE(db_.execute("CREATE TEMP TRIGGER refuse_completion AFTER INSERT ON main.ombrel_schema_migrations "
                            "WHEN NEW.version = 7 BEGIN SELECT arm_commit_refusal(); END"));
    sqlite3_commit_hook(db_.handle(), refuse_armed_commit, nullptr);
    auto failed = run();
    ASSERT_FALSE(failed);
    // The refused commit took the ledger row with it, while the phase was recorded in a later
    // transaction that did go through.
    EXPECT_EQ(state(), "repair_required/continuity_crypto.migration_completion_failed");
    EXPECT_EQ(recorded(7), 0);
    const std::string started = started_at();
    // Left in place, the trigger would arm the refusal again as soon as the next start records
    // version 7.
    ASSERT_TRUE(db_.execute("DROP TRIGGER refuse_completion"));
    sqlite3_commit_hook(db_.handle(), nullptr, nullptr);
    expect_next_start_completes(started);
}

TEST_F(ContinuityCryptoMigration, TheGateRefusesALostKeyAndRecoversWhenItIsBack) {
    ASSERT_TRUE(run());
    const std::string started = started_at();
    const auto account = db_.query_scalar<std::string>(
                                "SELECT keyring_account FROM ombrel_continuity_crypto_keys WHERE status = 'active'")
                             .value();
    // Kept so that the very same secret can be put back; the sealed values cannot be opened with
    // another.
    const auto secret = credentials_->load(kContinuityDataKeyService, account).value();
    ASSERT_TRUE(credentials_->remove(kContinuityDataKeyService, account));
    // run() builds a new key store, so no key loaded during the first start can hide the loss.
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityKeyMissing);
    EXPECT_EQ(state(), "repair_required/continuity_crypto.key_missing");
    // No new key is made in its place.
    EXPECT_EQ(db_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_crypto_keys").value(), 1);
    // It goes back under the same account name, since that is what the key row refers to.
    ASSERT_TRUE(credentials_->store(kContinuityDataKeyService, account, secret));
    auto restored = run();
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(state(), "complete/-");
    // Recovering through the gate is not a new migration, so the first start's time stays.
    EXPECT_EQ(started_at(), started);

    // A phase that is not complete is refused by the gate.
    ASSERT_TRUE(db_.execute("UPDATE ombrel_continuity_crypto_migration_state SET phase = 'sanitized'"));
    // Version 7 is already recorded here, so the start refuses. In the failure tests it was not
    // yet recorded, and the next start took the work up again.
    auto incomplete = run();
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error(), kContinuityMigrationIncomplete);
    EXPECT_EQ(state(), "repair_required/continuity_crypto.migration_incomplete");
}

TEST_F(ContinuityCryptoMigration, ARecordedScriptThatDriftedStopsTheRun) {
    // Both migrations complete first, so the altered checksum is the only thing wrong with the
    // store.
    ASSERT_TRUE(run());
    ASSERT_TRUE(db_.execute("UPDATE ombrel_schema_migrations SET checksum = 'x' WHERE version = 7"));
    auto drift = run();
    ASSERT_FALSE(drift);
    EXPECT_EQ(drift.error(), "Ombrel migration checksum drift for version 7 (continuity_at_rest_crypto)");
}

// The same store in the shape of companion-store versions 1 to 7, before its
// tables had an owner: migration 7 reads only columns both shapes share.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on after the inserted text, so a replacement that contains the searched text
    // is not replaced again. from must not be empty, as an empty text is found at each position
    // and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Two accounts whose rows share every id: each pass writes a row by its rowid, so
// neither account's value lands in the other's row.
TEST_F(ContinuityCryptoMigration, RowsOfTwoAccountsWithTheSameIdsKeepTheirOwnValues) {
    // Seeds everything a second time with MARKER-LEDGER-PAYLOAD as OTHER-LEDGER-PAYLOAD and so on.
    // Ids such as evt.msg.1 now occur twice, and a write that looked up a row by id alone would
    // reach both accounts.
    ASSERT_TRUE(db_.execute(replace_all(replace_all(std::string(kSeedSql), "'account.7'", "'account.8'"), "MARKER-",
                                        "OTHER-")));
    auto done = run();
    ASSERT_TRUE(done) << done.error();

    ContinuityDataKeyStore keys(credentials_);
    // Pairs a stored value with the binding it must open under. The account is left out here and
    // filled in by the loop, so one entry serves both accounts.
    struct Sealed {
        std::string_view select;  // the stored text of the account's row, the account bound as ?1
        ProtectedFieldBinding binding;
    };
    // The manifest is picked by blob.1 because each account has two blobs and blob.2 carries no
    // marker. The conversation has no ledger event in the seed to name a device, and its value is
    // expected under device.orvel.local.
    const Sealed values[] = {
        {"SELECT payload_json FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1",
         ledger_field_binding("evt.msg.1", "conversations.messages", 1, "device.phone", "payload")},
        {"SELECT envelope_json FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1",
         ledger_field_binding("evt.msg.1", "conversations.messages", 1, "device.phone", "envelope")},
        {"SELECT payload_json FROM ombrel_continuity_entities WHERE owner_account_ref = ?1",
         entity_payload_binding("message.1", "conversations.messages", 1, "device.phone")},
        {"SELECT receipt_json FROM ombrel_continuity_receipts WHERE owner_account_ref = ?1",
         receipt_binding("receipt.1", "push", "device.phone")},
        {"SELECT receipt_json FROM ombrel_continuity_idempotency WHERE owner_account_ref = ?1",
         idempotency_receipt_binding("device.phone", "key.1")},
        {"SELECT detail_json FROM ombrel_continuity_conflicts WHERE owner_account_ref = ?1",
         conflict_detail_binding("conflict.1", 2)},
        {"SELECT manifest_json FROM ombrel_continuity_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = 'blob.1'",
         blob_manifest_binding("blob.1", "manifest")},
        {"SELECT protected_json FROM ombrel_continuity_messages WHERE owner_account_ref = ?1",
         projection_binding(ContinuityProjectionTable::messages, "message.1", 1, "device.phone")},
        {"SELECT protected_json FROM ombrel_continuity_conversations WHERE owner_account_ref = ?1",
         projection_binding(ContinuityProjectionTable::conversations, "conversation.1", 3, "device.orvel.local")},
    };
    // Nine values for two accounts make 18 openings, each looking for its own marker and for the
    // absence of the other.
    for (const auto& value : values)
        for (const auto& [account, marker, other] :
             {std::tuple{"account.7", "MARKER-", "OTHER-"}, std::tuple{"account.8", "OTHER-", "MARKER-"}}) {
            auto stored = db_.query_scalar<std::string>(value.select, std::string(account));
            ASSERT_TRUE(stored) << value.select << " " << stored.error();
            // A copy, so that the account set for one pass does not stay in the table.
            auto binding = value.binding;
            binding.account_ref = account;
            auto opened = open_protected_continuity_field(keys, db_, binding, *stored);
            ASSERT_TRUE(opened) << value.select << " " << account << ": " << opened.error();
            // Opening without an error does not show whose text it is: had two rows been mixed up
            // before the account was bound, the wrong text would open just as well. So the content
            // is checked too.
            EXPECT_NE(opened->find(marker), std::string::npos) << value.select << " " << account << ": " << *opened;
            EXPECT_EQ(opened->find(other), std::string::npos) << value.select << " " << account << ": " << *opened;
        }
}

// The account binding picks sealed values by their prefixes byte for byte:
// values that merely look like envelopes in another case are left as they are.
TEST_F(ContinuityCryptoMigration, TheAccountBindingPassesOverPrefixesInAnotherCase) {
    ContinuityDataKeyStore keys(credentials_, true);
    // Only migration 7 runs, which leaves the seeded values sealed but not yet bound to an
    // account. The lookalikes are inserted after it, as it would otherwise have met them as plain
    // text and sealed them.
    ASSERT_TRUE(run_continuity_at_rest_crypto_migration(db_, keys));
    // LIKE in sqlite ignores the case of ASCII letters, so a selection by LIKE would take these
    // for sealed values and then fail to open them.
    constexpr std::string_view lookalikes[] = {"ORVEL-FIELD:V2:abc", "ORVEL-FIELD:V3:abc", "ORVEL-CONTINUITY:V1:abc",
                                               "Orvel-Field:v2:abc"};
    for (std::size_t i = 0; i < std::size(lookalikes); ++i)
        ASSERT_TRUE(db_.run("INSERT INTO ombrel_continuity_receipts (owner_account_ref, receipt_id, request_id, "
                            "device_id, kind, status, receipt_json, created_at) VALUES ('account.7', ?1, 'request.u', "
                            "'device.phone', 'push', 'accepted', ?2, 't')",
                            "receipt.lookalike." + std::to_string(i), std::string(lookalikes[i])));

    auto resealed = reseal_table_protected_columns(db_, keys);
    ASSERT_TRUE(resealed) << resealed.error();
    // The 18 seeded values and no more; picking up the four lookalikes would make it 22 or end in
    // an error.
    EXPECT_EQ(*resealed, 18);
    // They must also be unchanged in the table, not just left out of the count.
    for (std::size_t i = 0; i < std::size(lookalikes); ++i)
        EXPECT_EQ(db_.query_scalar<std::string>("SELECT receipt_json FROM ombrel_continuity_receipts WHERE receipt_id = ?1",
                                                "receipt.lookalike." + std::to_string(i))
                      .value_or(""),
                  lookalikes[i]);
}

// Turns the seed into one for tables without an owner: "(owner_account_ref, event_id" becomes
// "(event_id" and "('account.7', 'evt.msg.1'" becomes "('evt.msg.1'". Column and value must go
// together, or the two lists of an INSERT would differ in length. Each erase shortens the text, so
// searching from the start again still ends.
std::string without_owner(std::string_view sql) {
    std::string text(sql);
    for (std::string_view drop : {"owner_account_ref, ", "'account.7', "})
        for (auto at = text.find(drop); at != std::string::npos; at = text.find(drop)) text.erase(at, drop.size());
    return text;
}

// Does without the fixture, whose SetUp would create the current tables with their owner column.
TEST(ContinuityCryptoMigrationBeforeAccountScoping, SealsTheVersion7Shape) {
    testing::TempFolder folder{"orvel-continuity-v7"};
    std::filesystem::create_directories(folder.path() / "system");
    auto db = open_workspace_db(folder.path());
    ASSERT_TRUE(db) << db.error();
    // The older tables come from a stored SQL script; they have to exist before the seed, which
    // here names no owner.
    ASSERT_TRUE(db->execute(file_bytes(ORVEL_COMPANION_V7_SQL)));
    ASSERT_TRUE(db->execute(without_owner(kSeedSql)));
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore keys(credentials, true);
    // Migration 9 is not run, as there is no account in these tables to bind the values to.
    auto done = run_continuity_at_rest_crypto_migration(*db, keys);
    ASSERT_TRUE(done) << done.error();
    auto state = db->query_one(
        "SELECT phase, protected_field_count, plaintext_field_count FROM ombrel_continuity_crypto_migration_state",
        [](const db::Statement& r) {
            return r.column_text(0) + "/" + std::to_string(r.column_int64(1)) + "/" + std::to_string(r.column_int64(2));
        });
    ASSERT_TRUE(state);
    // The same 18 values as in the current shape, and no plain field left over.
    EXPECT_EQ(*state, "complete/18/0");
    for (const auto& [table, column] : kProtectedContinuityColumns) {
        // The prefix here is v2, the sealed form before the account binding; the whole-store test
        // expects v3 because its run() goes on to migration 9.
        auto plain = db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " +
                                                    std::string(column) + " IS NOT NULL AND substr(" +
                                                    std::string(column) + ", 1, 15) <> 'orvel-field:v2:'");
        EXPECT_EQ(plain.value_or(-1), 0) << table << "." << column;
    }
    // The next start passes the gate.
    auto gate = run_continuity_at_rest_crypto_migration(*db, keys);
    EXPECT_TRUE(gate) << gate.error();
}

}  // namespace
}  // namespace orvel
