#pragma once
// The companion-store schema of the workspace database: 19 versions recorded in
// ombrel_schema_migrations, applied in order, each once (companion_schema_versions.h).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/migration_ledger.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_crypto_migrations.h"
#include "platform/credential_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OmbrelSchemaMigrationOptions {
    // Version 7 compacts the file, which needs every other connection closed, so
    // only workspace initialisation applies it; other openers fail fast while it
    // is unapplied and verify it once it is.
    bool workspace_initialisation = true;
    // The store holding the continuity data keys; none means the process-wide one.
    std::shared_ptr<platform::CredentialStore> credentials;
    ContinuityCryptoMigrationOptions crypto;
    // Tests stop short of the last version to make a store as an older build left it.
    std::int64_t through_version = 19;
};

// Brings the companion store up to date: the ledger, versions 1-6, the at-rest
// crypto procedure (7), account scoping (8) and the legacy claim staging, the
// account-bound crypto procedure (9), then 10-19. Every run re-checks each
// recorded checksum, the crypto state of 7 and 9 and the legacy inventory.
// Both crypto procedures need the OS keyring: without it they fail closed and
// the workspace does not open. The first failure ends the run.
Status run_ombrel_schema_migrations(WorkspaceDatabase& db);
Status run_ombrel_schema_migrations(WorkspaceDatabase& db, const OmbrelSchemaMigrationOptions& options);

// The generic procedure over the given versions, in order, stopping at the first failure.
Status apply_ombrel_migrations(db::Connection& connection, std::span<const MigrationStep> migrations);

// The one row of ombrel_legacy_account_claims, written once ('pending' when any
// pre-scoping copy holds a row, else 'no_data'); later runs repeat the inventory.
Status stage_ombrel_legacy_claim(db::Connection& connection);

}  // namespace orvel
