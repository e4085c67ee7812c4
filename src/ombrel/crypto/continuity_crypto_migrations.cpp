/*
 * Runs two recorded schema migrations over the continuity store: version 7 seals it at rest, and
 * version 9 binds sealed values to their row's account. Each run function asks the ledger for the
 * recorded checksum first; an unrecorded version is applied, a recorded one is checked for drift
 * and then verified. Applying version 7 goes through key preparation, one staging transaction, a
 * scrub outside any transaction and a completion step that writes the ledger row last, so an
 * interrupted run is still unrecorded at the next start. Version 9 does its resealing in the
 * ledger step's after hook and leaves a marker row that later starts look for.
 */
#include "ombrel/crypto/continuity_crypto_migrations.h"

#include <string>

#include "core/migration_ledger.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_account_reseal.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_crypto_migration_state.h"
#include "ombrel/crypto/continuity_data_key_preparation.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "ombrel/crypto/continuity_projection_tables.h"
#include "ombrel/crypto/continuity_provenance_backfill.h"
#include "ombrel/schema/companion_schema_ledger.h"

namespace orvel {

namespace {

// The CHECK constraints allow one row with one phase, so a row in this table means the resealing
// finished; there is no stored form of a half-done run. The text is also the SQL of the version 9
// step that recorded checksums are matched against, so an edit here makes existing stores look
// drifted.
constexpr std::string_view kAccountBoundScript = R"(
CREATE TABLE IF NOT EXISTS ombrel_account_crypto_binding_state (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 9),
    phase TEXT NOT NULL CHECK (phase = 'complete'),
    resealed_field_count INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
)";

// The text earlier builds recorded for version 9, whose marker named its
// columns status and completed_at. A store that recorded it is brought to the
// current columns in place and its ledger row to the current checksum.
constexpr std::string_view kStatusColumnAccountBoundScript = R"(
CREATE TABLE IF NOT EXISTS ombrel_account_crypto_binding_state (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 9),
    status TEXT NOT NULL CHECK (status = 'complete'),
    resealed_field_count INTEGER NOT NULL,
    completed_at TEXT NOT NULL
);
)";

// The SELECT pairs columns by position: status fills phase and completed_at fills updated_at. The
// old table has to be dropped before the last statement, because the rename needs its name free.
// The script has no transaction of its own and relies on the one its caller opens, so a failure
// midway keeps the old marker.
constexpr std::string_view kRenameStatusColumnsSql = R"(
CREATE TABLE ombrel_account_crypto_binding_state_phase (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 9),
    phase TEXT NOT NULL CHECK (phase = 'complete'),
    resealed_field_count INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT INTO ombrel_account_crypto_binding_state_phase (id, migration_version, phase, resealed_field_count, updated_at)
    SELECT id, migration_version, status, resealed_field_count, completed_at FROM ombrel_account_crypto_binding_state;
DROP TABLE ombrel_account_crypto_binding_state;
ALTER TABLE ombrel_account_crypto_binding_state_phase RENAME TO ombrel_account_crypto_binding_state;
)";


// Records the step's code and returns it; a failure to record is ignored.
std::unexpected<std::string> repair_required(db::Connection& connection, std::string_view code,
                                             std::string error) {
    (void)record_continuity_crypto_repair_required(connection, code);
    return std::unexpected(std::move(error));
}

// The argument must be a string literal, since the ALTER text is built by joining adjacent
// literals at compile time.
#define ORVEL_PROVENANCE_STEPS(table)                                                             \
    MigrationColumnStep{table, "protected_json", "ALTER TABLE " table " ADD COLUMN protected_json TEXT"},     \
        MigrationColumnStep{table, "source_entity_id", "ALTER TABLE " table " ADD COLUMN source_entity_id TEXT"}, \
        MigrationColumnStep{table, "origin_device_id", "ALTER TABLE " table " ADD COLUMN origin_device_id TEXT"}

// The participants table takes one column more than the others, revision. SQLite refuses to add a
// NOT NULL column without a non-null default, hence DEFAULT 1, which also gives existing rows
// their first revision.
constexpr MigrationColumnStep kProjectionColumnSteps[] = {
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_contacts_agents"),
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_conversations"),
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_conversation_participants"),
    {"ombrel_continuity_conversation_participants", "revision",
     "ALTER TABLE ombrel_continuity_conversation_participants ADD COLUMN revision INTEGER NOT NULL DEFAULT 1"},
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_messages"),
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_rich_message_blocks"),
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_tool_cards"),
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_active_thinking_cards"),
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_attachments"),
    ORVEL_PROVENANCE_STEPS("ombrel_continuity_receipt_projection"),
};
#undef ORVEL_PROVENANCE_STEPS
// Nine tables with three columns each make 27, and the participants' revision makes 28. A new
// table or column has to change this number too.
static_assert(std::size(kProjectionColumnSteps) == 28);

// The provenance and sealed columns of the projection tables, where an older shape lacks them.
Status add_projection_columns(db::Connection& connection) {
    // Stops at the first column that fails. Columns added before it are undone by the caller's
    // ROLLBACK, as SQLite schema changes are transactional.
    for (const auto& step : kProjectionColumnSteps)
        if (!ensure_migration_column(connection, step)) return continuity_storage_unavailable();
    return {};
}


// The body of the staging transaction; apply_continuity_crypto_migration opens and ends it. The
// script comes first because the key row and the phase row need their tables, and the key is
// registered before the backfill that seals with it. Recording "backfilled" and "verified" each
// verifies the store, so values that do not verify are never committed by this path.
Status stage_continuity_crypto(db::Connection& connection, ContinuityDataKeyStore& keys,
                               const PreparedContinuityDataKey& prepared) {
    if (!connection.execute(continuity_crypto_migration_script())) return continuity_storage_unavailable();
    TRY(add_projection_columns(connection));
    TRY(register_prepared_data_key(connection, prepared));
    TRY(record_continuity_crypto_phase(connection, keys, "schema_staged"));
    TRY(backfill_continuity_provenance_and_seal(connection, keys));
    TRY(record_continuity_crypto_phase(connection, keys, "backfilled"));
    return record_continuity_crypto_phase(connection, keys, "verified");
}

// Expects that version 7 is not recorded and that no transaction is open on the connection.
// Failures after the staging commit record repair_required and leave the ledger without a row, so
// the next permitted start repeats the whole sequence.
Status apply_continuity_crypto_migration(db::Connection& connection, MigrationLedger& ledger,
                                         ContinuityDataKeyStore& keys, const ContinuityCryptoMigrationOptions& options) {
    auto prepared = prepare_continuity_data_key(connection, keys);
    if (!prepared) return repair_required(connection, prepared.error(), prepared.error());

    // IMMEDIATE takes the write lock at once, so another writer is met here, before any sealing
    // work. The key may already have been created outside the database, so a failed begin has to
    // discard it.
    if (!connection.execute("BEGIN IMMEDIATE")) {
        discard_unretained_data_key(keys, *prepared);
        return repair_required(connection, kMigrationStagingBeginFailed, std::string(kMigrationStagingBeginFailed));
    }
    auto staged = stage_continuity_crypto(connection, keys, *prepared);
    // COMMIT is tried only when staging succeeded. From the commit on, sealed values depend on
    // this key, and retained keeps discard_unretained_data_key from ever deleting it.
    if (staged && connection.execute("COMMIT")) {
        prepared->retained = true;
    } else {
        // A staged success with a failed COMMIT has no error text of its own, so it is reported as
        // storage unavailable.
        const std::string error = staged ? std::string(kContinuityStorageUnavailable) : staged.error();
        // The database may hold values sealed under a new key whose rollback failed: the key stays then.
        if (connection.execute("ROLLBACK"))
            discard_unretained_data_key(keys, *prepared);
        else
            prepared->retained = true;
        return std::unexpected(error);
    }

    // Older page images in the write-ahead log and in free pages can still hold the values as they
    // were before sealing. The steps from here run after the commit because SQLite neither
    // checkpoints nor vacuums inside an open write transaction.
    if (!truncate_continuity_wal(connection))
        return repair_required(connection, kMigrationCheckpointFailed, std::string(kMigrationCheckpointFailed));
    // The stored code is the general vacuum failure, while the caller gets the scrub's own error
    // text.
    if (auto scrubbed = scrub_continuity_free_pages(connection, options.free_space); !scrubbed)
        return repair_required(connection, kMigrationVacuumFailed, scrubbed.error());
    // In WAL mode the scrub's rewritten pages pass through the log themselves, so it is truncated
    // a second time before the phase may become "sanitized".
    if (!truncate_continuity_wal(connection))
        return repair_required(connection, kMigrationFinalCheckpointFailed,
                               std::string(kMigrationFinalCheckpointFailed));
    if (auto sanitized = record_continuity_crypto_phase(connection, keys, "sanitized"); !sanitized)
        return repair_required(connection, sanitized.error(), sanitized.error());

    // Works on a copy: the shared step is static, and a hook capturing this call's references must
    // not outlive the call. The copy carries the same script and column steps that staging has
    // already run.
    MigrationStep completion = continuity_at_rest_crypto_step();
    completion.after = [&](db::Connection& c) { return record_continuity_crypto_phase(c, keys, "complete"); };
    auto completed = ledger.apply_step(completion);
    if (!completed) {
        // The two completion failures are told apart only by the start of the ledger's message, so
        // rewording that message changes which code is recorded.
        const bool begin_failed = completed.error().starts_with("Unable to begin");
        const auto code = begin_failed ? kMigrationCompletionBeginFailed : kMigrationCompletionFailed;
        return repair_required(connection, code, completed.error());
    }
    return {};
}

// Looks only at the marker, not at the sealed values. The fixed primary key limits the count to 0
// or 1; 0 means the ledger row exists without its marker and is refused.
Status check_account_bound_crypto(db::Connection& connection) {
    auto complete = connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_account_crypto_binding_state WHERE id = 'default' AND migration_version = 9 "
        "AND phase = 'complete'");
    if (!complete) return fail("Unable to verify account-bound crypto state: " + complete.error());
    if (*complete != 1) return continuity_storage_unavailable();
    return {};
}

// Serves only to recognise the older recorded checksum; it is never applied. Its SQL must
// therefore stay exactly as it was recorded.
const MigrationStep& status_column_account_bound_step() {
    static const RecordedCompanionVersion step(
        MigrationStep{.version = 9, .name = "account_bound_crypto", .sql = kStatusColumnAccountBoundScript});
    return step.step();
}

// One immediate transaction: the marker's columns and the ledger row change together.
Status rename_account_bound_status_columns(db::Connection& connection, MigrationLedger& ledger,
                                           std::string_view recorded) {
    const auto failed = [](const std::string& error) {
        return fail("Unable to record account-bound crypto state: " + error);
    };
    if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return failed(begun.error());
    // The inner function gathers every failure, a failed COMMIT included, into one result, so a
    // single ROLLBACK below covers them all.
    auto renamed = [&]() -> Status {
        if (auto done = connection.execute(kRenameStatusColumnsSql); !done) return failed(done.error());
        // The WHERE clause repeats the checksum the caller matched, so a row holding another value
        // is left alone.
        if (auto done = connection.run("UPDATE ombrel_schema_migrations SET checksum = ?1 "
                                       "WHERE version = 9 AND checksum = ?2",
                                       ledger.checksum(account_bound_crypto_step()), recorded);
            !done)
            return failed(done.error());
        if (auto done = connection.execute("COMMIT"); !done) return failed(done.error());
        return {};
    }();
    if (!renamed) (void)connection.execute("ROLLBACK");
    return renamed;
}

}  // namespace

// The joined text lives in a static string because the returned view, and the step that keeps it,
// must stay valid after the call.
std::string_view continuity_crypto_migration_script() {
    static const std::string script =
        std::string(kContinuityCryptoKeysTableSql) + std::string(kContinuityCryptoMigrationStateTableSql);
    return script;
}

std::string_view account_bound_crypto_migration_script() { return kAccountBoundScript; }

const MigrationStep& continuity_at_rest_crypto_step() {
    static const RecordedCompanionVersion step(MigrationStep{.version = 7,
                                                  .name = "continuity_at_rest_crypto",
                                                  .sql = continuity_crypto_migration_script(),
                                                  .column_steps = kProjectionColumnSteps});
    return step.step();
}

const MigrationStep& account_bound_crypto_step() {
    static const RecordedCompanionVersion step(
        MigrationStep{.version = 9, .name = "account_bound_crypto", .sql = account_bound_crypto_migration_script()});
    return step.step();
}

// GCC 12 at -O2 takes the checksum read below for the result's unset error text
// (-Wmaybe-uninitialized); every read is behind a check that the result holds a value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Status run_continuity_at_rest_crypto_migration(db::Connection& connection, ContinuityDataKeyStore& keys,
                                               const ContinuityCryptoMigrationOptions& options,
                                               std::optional<ContinuityCryptoVerification>* proven) {
    // Three outcomes follow: a superseded row is deleted and the version applied again, a matching
    // row leads to the gate, and no row leads to the first application. A row with any other
    // checksum is an error and changes nothing.
    auto ledger = ombrel_migration_ledger(connection);
    TRY(ledger.ensure_table());
    const MigrationStep& step = continuity_at_rest_crypto_step();
    auto recorded = ledger.recorded_checksum(7);
    if (!recorded) return continuity_storage_unavailable();
    // Tested before the drift check, which would otherwise reject the older checksum. Permission
    // is checked before the delete, so a path that may not apply leaves the row in place. If the
    // new application then fails, the version simply counts as unrecorded at the next start.
    if (*recorded && options.superseded_checksum && **recorded == *options.superseded_checksum) {
        if (!options.may_apply_at_rest) return continuity_crypto_failure(kContinuityMigrationIncomplete);
        if (!connection.run("DELETE FROM ombrel_schema_migrations WHERE version = ?1 AND checksum = ?2", 7,
                            *options.superseded_checksum))
            return continuity_storage_unavailable();
        *recorded = std::nullopt;
    }
    if (*recorded) {
        if (!ledger.matches(step, **recorded)) return fail(ledger.drift_message(7, step.name));
        return require_continuity_crypto_migration_complete(connection, keys, proven);
    }
    if (!options.may_apply_at_rest) return continuity_crypto_failure(kContinuityMigrationIncomplete);
    return apply_continuity_crypto_migration(connection, ledger, keys, options);
}
#pragma GCC diagnostic pop

Status run_account_bound_crypto_migration(db::Connection& connection, ContinuityDataKeyStore& keys,
                                          bool store_proven) {
    // On a recorded store the order is drift check, marker, then fields. The column rename has to
    // come before the marker check, whose query names the phase column that the older shape lacks.
    auto ledger = ombrel_migration_ledger(connection);
    TRY(ledger.ensure_table());
    const MigrationStep& recorded_step = account_bound_crypto_step();
    if (auto recorded = TRY(ledger.recorded_checksum(9))) {
        if (ledger.matches(status_column_account_bound_step(), *recorded))
            TRY(rename_account_bound_status_columns(connection, ledger, *recorded));
        else if (!ledger.matches(recorded_step, *recorded))
            return fail(ledger.drift_message(9, recorded_step.name));
        TRY(check_account_bound_crypto(connection));
        // Skips only the costly pass over the fields; the marker has been checked either way.
        if (store_proven) return {};
        TRY(verify_account_bound_continuity_fields(connection, keys));
        return {};
    }
    // A copy again, so the hook's reference to keys never reaches the shared static step.
    MigrationStep first = recorded_step;
    // The marker is written last, after the resealed values have been verified, so it never
    // vouches for fields that failed. The resealed count is kept in the row.
    first.after = [&](db::Connection& c) -> Status {
            const auto resealed = TRY(reseal_table_protected_columns(c, keys));
            TRY(verify_account_bound_continuity_fields(c, keys));
            if (auto recorded = c.run("INSERT INTO ombrel_account_crypto_binding_state (id, migration_version, phase, "
                                      "resealed_field_count, updated_at) VALUES ('default', 9, 'complete', ?1, ?2)",
                                      resealed, now_rfc3339_utc());
                !recorded)
                return fail("Unable to record account-bound crypto state: " + recorded.error());
            return {};
    };
    auto applied = ledger.apply_step(first);
    if (!applied) return std::unexpected(applied.error());
    return {};
}

}  // namespace orvel
