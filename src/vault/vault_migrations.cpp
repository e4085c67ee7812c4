#include "vault/vault_migrations.h"

#include "core/migration_ledger.h"
#include "core/time.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_schema_text.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// The shared runner words its texts per area with the version number; the
// vault's own texts name no version and start the drift text in lower case.
std::string vault_ledger_error(const MigrationLedger& ledger, std::int64_t version, std::string error) {
    if (error == ledger.drift_message(version)) return "vault migration checksum drift for version " + std::to_string(version);
    const std::string numbered = " Vault migration " + std::to_string(version) + ": ";
    if (auto at = error.find(numbered); at != std::string::npos && error.starts_with("Unable to "))
        return error.substr(0, at) + " Vault migration: " + error.substr(at + numbered.size());
    if (error.starts_with("Unable to read Vault migration ledger: "))
        return "Unable to inspect Vault migration ledger: " + error.substr(39);
    return error;
}

Status apply_vault_migration(MigrationLedger& ledger, std::int64_t version, std::string_view text) {
    auto applied = ledger.apply_step({.version = version, .sql = text});
    if (!applied) return fail(vault_ledger_error(ledger, version, std::move(applied).error()));
    return {};
}

}  // namespace

Status migrate_api_vault_store(WorkspaceDatabase& db) {
    MigrationLedger ledger(db, std::string(kVaultMigrationLedgerTable), "Vault");
    ledger.set_applied_at_precision(MigrationTimePrecision::whole_seconds);
    TRY(ledger.ensure_table());
    TRY(apply_vault_migration(ledger, 1, vault_migration_1_text()));
    TRY(apply_vault_migration(ledger, 2, vault_migration_2_text()));
    // The legacy pointer is staged by version 1 alone: a provider connected once the
    // vault exists is the account's own, never a credential to claim.
    TRY(ensure_vault_device_identity(db));
    return {};
}

Result<std::string> ensure_vault_device_identity(WorkspaceDatabase& db) {
    auto read = [&db]() -> Result<std::optional<std::string>> {
        auto row = db.query_optional("SELECT device_id FROM vault_device_identity WHERE id = 'default'",
                                     [](const db::Statement& r) { return r.column_text(0); });
        if (!row) return fail("Unable to read Vault device identity: " + row.error());
        return *row;
    };
    auto existing = TRY(read());
    if (!existing) {
        // Two first-time openers may race; the loser keeps the winner's id.
        if (auto inserted = db.run("INSERT OR IGNORE INTO vault_device_identity (id, device_id, created_at) "
                                   "VALUES ('default', ?1, ?2)",
                                   new_vault_device_id(), now_rfc3339_utc());
            !inserted)
            return fail("Unable to persist Vault device identity: " + inserted.error());
        existing = TRY(read());
        if (!existing) return fail("Unable to persist Vault device identity: no row after insert");
    }
    TRY(validate_vault_device_id(*existing));
    return *existing;
}

}  // namespace orvel
