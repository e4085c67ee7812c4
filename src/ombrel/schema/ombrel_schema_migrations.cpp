#include "ombrel/schema/ombrel_schema_migrations.h"

#include <mutex>
#include <string>

#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/messages/message_read_indexes.h"
#include "ombrel/schema/companion_schema_adoption.h"
#include "ombrel/schema/companion_schema_ledger.h"
#include "ombrel/schema/companion_schema_versions.h"
#include "ombrel/schema/companion_store_tables.h"

namespace orvel {

namespace {

constexpr std::string_view kLegacyClaimsTableSql = R"(
CREATE TABLE IF NOT EXISTS ombrel_legacy_account_claims (
    claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v8'),
    claimable_account_ref TEXT,
    claimed_account_ref TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', 'repair_required')),
    claimed_row_count INTEGER NOT NULL DEFAULT 0,
    receipt_hash TEXT,
    started_at TEXT,
    completed_at TEXT,
    updated_at TEXT NOT NULL
);
)";

// Renaming rewrites the foreign keys of the tables that name the renamed one
// only while legacy_alter_table is off; with it on, the moved sessions would
// still point at the new, empty trusted devices.
Status refuse_legacy_alter_table(db::Connection& connection) {
    auto legacy = connection.query_scalar<std::int64_t>("PRAGMA legacy_alter_table");
    if (!legacy) return fail("Unable to apply Ombrel migration 8 (account_authority): " + legacy.error());
    if (*legacy != 0)
        return fail("Unable to apply Ombrel migration 8 (account_authority): legacy_alter_table is on, so the moved "
                    "tables would keep foreign keys to their replacements");
    return {};
}

Status require_moved_foreign_keys(db::Connection& connection) {
    for (std::string_view table : {"ombrel_device_sessions_legacy_v8", "ombrel_session_requests_legacy_v8"}) {
        auto parents = connection.query_all("SELECT \"table\" FROM pragma_foreign_key_list(?1)",
                                            [](const db::Statement& r) { return r.column_text(0); }, table);
        if (!parents) return fail("Unable to apply Ombrel migration 8 (account_authority): " + parents.error());
        for (const auto& parent : *parents)
            if (!parent.ends_with(kLegacyV8Suffix))
                return fail("Unable to apply Ombrel migration 8 (account_authority): " + std::string(table) +
                            " still refers to " + parent);
    }
    return {};
}

Status apply_range(db::Connection& connection, std::int64_t first, std::int64_t last) {
    const auto versions = ombrel_companion_versions();
    return apply_ombrel_migrations(connection, versions.subspan(static_cast<std::size_t>(first - 1),
                                                                static_cast<std::size_t>(last - first + 1)));
}

}  // namespace

Status apply_ombrel_migrations(db::Connection& connection, std::span<const MigrationStep> migrations) {
    auto ledger = ombrel_migration_ledger(connection);
    for (const auto& migration : migrations) TRY(ledger.apply_step(migration));
    return {};
}

Status stage_ombrel_legacy_claim(db::Connection& connection) {
    if (auto created = connection.execute(kLegacyClaimsTableSql); !created)
        return fail("Unable to initialize Ombrel legacy claim state: " + created.error());
    auto account = connection.query_optional(
        "SELECT active_account_ref FROM ombrel_account_authority WHERE id = 'default' AND transition_state = 'active'",
        [](const db::Statement& r) { return r.column_optional_text(0); });
    if (!account) return fail("Unable to read Ombrel legacy claim authority: " + account.error());
    const std::optional<std::string> claimable = account->value_or(std::nullopt);
    std::int64_t rows = 0;
    for (std::string_view table : kClaimableCompanionTables) {
        const std::string legacy = std::string(table) + std::string(kLegacyV8Suffix);
        auto count = connection.query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + legacy);
        if (!count) return fail("Unable to inventory Ombrel legacy user data in " + legacy + ": " + count.error());
        rows += *count;
    }
    if (auto staged = connection.run(
            "INSERT OR IGNORE INTO ombrel_legacy_account_claims (claim_id, claimable_account_ref, claimed_account_ref, "
            "status, claimed_row_count, receipt_hash, started_at, completed_at, updated_at) "
            "VALUES ('legacy-v8', ?1, NULL, ?2, 0, NULL, NULL, NULL, ?3)",
            claimable, std::string(rows != 0 ? "pending" : "no_data"), now_rfc3339_utc());
        !staged)
        return fail("Unable to stage Ombrel legacy user data: " + staged.error());
    return {};
}

Status run_ombrel_schema_migrations(WorkspaceDatabase& db) { return run_ombrel_schema_migrations(db, {}); }

Status run_ombrel_schema_migrations(WorkspaceDatabase& db, const OmbrelSchemaMigrationOptions& options) {
    // The at-rest step commits its key before its checkpoints and ledger row, so a
    // second opener meeting it halfway would find another key active or hold the
    // WAL open under its checkpoint: runs in this process take turns (one process
    // owns a workspace at a time).
    static std::mutex runs;
    std::lock_guard turn(runs);
    const std::int64_t last = options.through_version;
    auto ledger = ombrel_migration_ledger(db);
    TRY(ledger.ensure_table());
    TRY(adopt_account_scoped_companion_store(db));
    TRY(apply_range(db, 1, std::min<std::int64_t>(6, last)));
    if (last < 7) return {};

    const auto credentials = options.credentials ? options.credentials : platform::credential_store();
    // Values already sealed under an older workspace's key must keep opening
    // under the key table every later step reads.
    TRY(adopt_least_form_continuity_data_keys(db, credentials));
    // One key read per key for the whole run, the gate's pass over every value included.
    ContinuityDataKeyStore keys(credentials, true);
    ContinuityCryptoMigrationOptions crypto = options.crypto;
    crypto.may_apply_at_rest = options.workspace_initialisation;
    // The gate proves the whole store; migration 9's check below takes that proof
    // rather than opening every value a second time.
    std::optional<ContinuityCryptoVerification> proven;
    TRY(run_continuity_at_rest_crypto_migration(db, keys, crypto, &proven));
    if (last < 8) return {};

    MigrationStep scoping = ombrel_companion_version(8);
    scoping.before = refuse_legacy_alter_table;
    scoping.after = require_moved_foreign_keys;
    TRY(ledger.apply_step(scoping));
    TRY(stage_ombrel_legacy_claim(db));
    if (last < 9) return {};

    TRY(run_account_bound_crypto_migration(db, keys, proven.has_value()));
    TRY(apply_range(db, 10, last));
    if (last < 19) return {};
    TRY(ensure_session_request_bookkeeping(db));
    TRY(ensure_recent_conflicts_index(db));
    TRY(ensure_continuity_ledger_read_indexes(db));
    TRY(ensure_continuity_receipt_change_log(db));
    return ensure_message_read_indexes(db);
}

}  // namespace orvel
