#pragma once
// Ombrel schema migrations 7 (the continuity store sealed at rest) and 9 (every
// sealed value bound to its row's account), recorded in ombrel_schema_migrations.
// Migration 7 prepares its key before any transaction, seals the store in one
// staging transaction, scrubs the log and free pages outside it and records
// itself in a completion transaction; each phase is kept in its state row, so
// a start after any failure runs it again from the top. Once recorded, every
// start verifies the whole store instead (the gate).
#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_storage_hygiene.h"

namespace orvel {

inline constexpr std::string_view kOmbrelMigrationLedgerTable = "ombrel_schema_migrations";

struct ContinuityCryptoMigrationOptions {
    FreeDiskSpace free_space = free_disk_space;
};

// The migration-7 script: the key table with its active index and the state table.
std::string_view continuity_crypto_migration_script();
// The migration-9 script: the binding state table.
std::string_view account_bound_crypto_migration_script();

// Migration 7 alone: applied when not recorded, the gate when it is.
Status run_continuity_at_rest_crypto_migration(db::Connection& connection, ContinuityDataKeyStore& keys,
                                               const ContinuityCryptoMigrationOptions& options = {});
// Migration 9 alone: applied when not recorded, its check when it is. Needs the
// account-scoped tables (owner_account_ref in every protected table).
Status run_account_bound_crypto_migration(db::Connection& connection, ContinuityDataKeyStore& keys);

// Runs migration 7 and then 9 (or their checks once recorded) on a connection
// outside any transaction, after the companion tables exist.
Status run_continuity_crypto_migrations(db::Connection& connection, ContinuityDataKeyStore& keys,
                                        const ContinuityCryptoMigrationOptions& options = {});

}  // namespace orvel
