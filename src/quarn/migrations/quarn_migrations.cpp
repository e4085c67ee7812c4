/*
 * Brings a Quarn database up to the latest schema, one version after another, and stops at the
 * first step that fails. A migration ledger applies versions 1 to 3, the account binding migration
 * takes version 4 because it needs the data keys, and the ledger applies the rest. Versions 2 and
 * 3 carry a hook that sets old memory documents aside, and version 2 also settles duplicate
 * request ids. When something new was applied, a last step fills in missing history cutoffs.
 */
#include "quarn/migrations/quarn_migrations.h"

#include "core/migration_ledger.h"
#include "platform/credential_store.h"
#include "quarn/migrations/quarn_account_binding.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/store/quarn_default_identity.h"
#include "quarn/store/quarn_field_cipher.h"

namespace orvel {

namespace {

// Versions 2 and 3 both run this, so IF NOT EXISTS lets the second run leave the table and its
// rows as they are.
constexpr std::string_view kLegacyMemoryStagingSql = R"(
CREATE TABLE IF NOT EXISTS quarn_legacy_memory_documents (
    document_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('private', 'shared')),
    content TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    source_ref TEXT,
    updated_at TEXT NOT NULL
);
)";

// The message with the lowest rowid keeps the request id. If rowids 4, 7 and 9 share one, 7 and 9
// are recorded as duplicates of 4 and then lose theirs. The insert has to come first, because the
// update finds its rows through the recorded duplicates.
constexpr std::string_view kReconcileRequestIdsSql = R"(
INSERT OR IGNORE INTO quarn_request_id_reconciliations
    (original_request_id, canonical_message_id, duplicate_message_id, reconciled_at)
SELECT d.request_id,
       (SELECT c.message_id FROM quarn_messages c WHERE c.request_id = d.request_id ORDER BY c.rowid LIMIT 1),
       d.message_id,
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM quarn_messages d
WHERE d.request_id IS NOT NULL
  AND d.rowid > (SELECT MIN(c.rowid) FROM quarn_messages c WHERE c.request_id = d.request_id);
UPDATE quarn_messages SET request_id = NULL
WHERE message_id IN (SELECT duplicate_message_id FROM quarn_request_id_reconciliations);
)";

Status preserve_legacy_memory(db::Connection& connection) {
    if (auto created = connection.execute(kLegacyMemoryStagingSql); !created)
        return fail("Unable to preserve legacy Quarn memory staging: " + created.error());
    return {};
}

Status prepare_version2(db::Connection& connection) {
    TRY(preserve_legacy_memory(connection));
    // A database without this table has nothing to stage, and selecting from it would fail. A
    // document_id that is already staged keeps its first copy.
    if (TRY(quarn_table_exists(connection, "quarn_memory_documents"))) {
        auto copied = connection.execute(
            "INSERT OR IGNORE INTO quarn_legacy_memory_documents "
            "(document_id, title, scope, content, content_hash, source_ref, updated_at) "
            "SELECT document_id, title, scope, content, content_hash, source_ref, updated_at "
            "FROM quarn_memory_documents");
        if (!copied) return fail("Unable to stage legacy Quarn memory: " + copied.error());
    }
    // The table's own SQL goes first in the same script, since the insert after it needs the
    // table.
    if (auto reconciled = connection.execute(std::string(kQuarnRequestIdReconciliationsTableSql) +
                                             std::string(kReconcileRequestIdsSql));
        !reconciled)
        return fail("Unable to reconcile duplicate Quarn request ids: " + reconciled.error());
    return {};
}

}  // namespace

namespace {

Result<MigrationOutcome> apply_ledger_step(MigrationLedger& ledger, std::int64_t version) {
    MigrationStep step{.version = version, .sql = quarn_schema_sql(version)};
    if (version == 2) step.before = prepare_version2;
    if (version == 3) step.before = preserve_legacy_memory;
    return ledger.apply_step(step);
}

}  // namespace

Status run_ledger_step_for_testing(MigrationLedger& ledger, std::int64_t version) {
    TRY(apply_ledger_step(ledger, version));
    return {};
}

std::string quarn_migration_checksum(std::string_view sql) { return migration_checksum(sql); }

// Views don't count, and the name must match in case as well, because the comparison is a plain
// text equality.
Result<bool> quarn_table_exists(db::Connection& connection, std::string_view table) {
    auto count = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table));
    return count == 1;
}

Result<bool> quarn_table_has_column(db::Connection& connection, std::string_view table, std::string_view column) {
    // Both names are bound, so no name can change the statement.
    auto count = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column));
    return count == 1;
}

Status migrate_quarn_store(db::Connection& connection, ContinuityDataKeyStore& keys,
                           bool authenticates_sealed_fields) {
    MigrationLedger ledger(connection, std::string(kQuarnMigrationLedger), "Quarn");
    TRY(ledger.ensure_table());
    bool migrated = false;
    // The ledger call stands to the left of the ||, so it runs even when migrated is already true.
    // With the operands swapped, version 2 would be skipped as soon as version 1 had been applied.
    for (std::int64_t version : {1, 2, 3})
        migrated = TRY(apply_ledger_step(ledger, version)) == MigrationOutcome::applied || migrated;
    // The version 4 migration returns only a status, so whether it is new must be read from the
    // ledger before it runs.
    if (!TRY(ledger.recorded_checksum(4))) migrated = true;
    TRY(apply_quarn_account_binding_migration(connection, ledger, keys, authenticates_sealed_fields));
    for (std::int64_t version = 5; version <= kQuarnLatestSchemaVersion; ++version)
        migrated = TRY(apply_ledger_step(ledger, version)) == MigrationOutcome::applied || migrated;
    // Only rows a migration carried over can lack their cutoff (the store refuses
    // to write a run without one): a settled store's opening, which every Quarn
    // call makes, does not scan every run under the write lock for them.
    if (migrated && TRY(quarn_table_has_column(connection, "quarn_runs", "provider_method"))) {
        // An empty string marks a missing cutoff; such a run takes its own requester message, and
        // a cutoff already recorded is left alone.
        auto backfilled = connection.execute(
            "UPDATE quarn_runs SET history_cutoff_message_id = requester_message_id "
            "WHERE history_cutoff_message_id = ''");
        if (!backfilled) return fail("Unable to backfill Quarn history cutoffs: " + backfilled.error());
    }
    return {};
}

Status migrate_quarn_store(db::Connection& connection, bool authenticates_sealed_fields) {
    ContinuityDataKeyStore keys(platform::credential_store(), true);
    // A start checks the store before any opening of it: a default identity an
    // opening of an earlier build left plain is sealed first, as that opening
    // would have, or every start would refuse it. The cipher is the one the
    // store opens with, over the same file.
    if (const char* file = sqlite3_db_filename(connection.handle(), "main"); file && *file) {
        // SQLite gives an in-memory or temporary database an empty file name, so this step is
        // skipped where there is no path to build the cipher from.
        const QuarnPlatformFieldCipher cipher{std::filesystem::path(file)};
        TRY(resume_leftover_identity_seals(connection, cipher));
    }
    return migrate_quarn_store(connection, keys, authenticates_sealed_fields);
}

}  // namespace orvel
