#pragma once
// Ombrel schema migrations 7 (the continuity store sealed at rest) and 9 (every
// sealed value bound to its row's account), recorded in ombrel_schema_migrations.
// Migration 7 prepares its key before any transaction, seals the store in one
// staging transaction, scrubs the log and free pages outside it and records
// itself in a completion transaction; each phase is kept in its state row, so
// a start after any failure runs it again from the top. Once recorded, every
// start verifies the whole store instead (the gate).
#include <optional>
#include <span>
#include <string>

#include "core/database.h"
#include "core/migration_ledger.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_protection_documents.h"
#include "ombrel/crypto/continuity_storage_hygiene.h"
#include "ombrel/schema/companion_schema_ledger.h"

namespace orvel {

struct ContinuityCryptoMigrationOptions {
    FreeDiskSpace free_space = free_disk_space;
    // A version-7 row holding this checksum was written by an earlier text of
    // the version: the row is deleted and the version applied again.
    std::optional<std::string> superseded_checksum;
    // False on every path but workspace initialisation: compacting the file
    // needs no other connection open, so an unapplied version 7 fails fast there.
    bool may_apply_at_rest = true;
};

// The migration-7 script: the key table with its active index and the state table.
std::string_view continuity_crypto_migration_script();
// The migration-9 script: the binding state table.
std::string_view account_bound_crypto_migration_script();

// The ledger records of versions 7 and 9, with the checksum the build before
// versioned checksums recorded for each as an earlier edition.
const MigrationStep& continuity_at_rest_crypto_step();
const MigrationStep& account_bound_crypto_step();

// Migration 7 alone: applied when not recorded, the gate when it is; `proven`
// receives the gate's verification of the whole store.
Status run_continuity_at_rest_crypto_migration(db::Connection& connection, ContinuityDataKeyStore& keys,
                                               const ContinuityCryptoMigrationOptions& options = {},
                                               std::optional<ContinuityCryptoVerification>* proven = nullptr);
// Migration 9 alone: applied when not recorded, its check when it is: the
// binding state and the account-bound verification of the whole store, which
// `store_proven` says the gate of this same run has already made. Needs the
// account-scoped tables (owner_account_ref in every protected table).
Status run_account_bound_crypto_migration(db::Connection& connection, ContinuityDataKeyStore& keys,
                                          bool store_proven = false);

}  // namespace orvel
