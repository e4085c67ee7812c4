/*
 * Brings provider_state to a key of owner and id, and sets up the table for sealed OAuth secrets.
 * The migration reads the table's present shape, and only if the key differs does it rename the
 * old table, create the new one, move or quarantine the rows and drop the old one. The shape
 * itself is the record of completion, so no version number is kept here.
 */
#include "providers/provider_migrations.h"

#include "core/database.h"
#include "core/error_texts.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "workspace/provider_state_table.h"

namespace orvel {

namespace {

// The owner may be NULL here, since rows without one are among those quarantined. source_key is
// built from the old id and owner, and the insert ignores a key already present, so the first row
// stored under it stays.
constexpr const char* kQuarantineTable = R"(CREATE TABLE IF NOT EXISTS provider_state_quarantine (
    source_key TEXT PRIMARY KEY,
    legacy_id TEXT NOT NULL,
    owner_account_id INTEGER,
    provider TEXT NOT NULL,
    method TEXT NOT NULL,
    credential_ref TEXT,
    status TEXT NOT NULL,
    source_updated_at TEXT NOT NULL,
    reason TEXT NOT NULL,
    quarantined_at TEXT NOT NULL
))";

constexpr std::string_view kRenameLegacyTable = R"(
ALTER TABLE provider_state RENAME TO provider_state_legacy_authority;
)";

// Quarantines what the new key cannot hold and moves the rest across.
// A row with a NULL id but a real owner is quarantined too ("IS NOT" instead of
// "<>"): it is neither the owner's row nor may it vanish with the old table.
constexpr std::string_view kMoveLegacyRows = R"(
INSERT OR IGNORE INTO provider_state_quarantine (source_key, legacy_id, owner_account_id, provider, method,
    credential_ref, status, source_updated_at, reason, quarantined_at)
SELECT 'provider_state:' || COALESCE(id, '<null>') || ':' ||
           CASE WHEN owner_account_id IS NULL THEN 'unowned' ELSE CAST(owner_account_id AS TEXT) END,
       COALESCE(id, '<null>'), owner_account_id, provider, method, credential_ref, status, updated_at,
       CASE WHEN owner_account_id IS NULL OR typeof(owner_account_id) <> 'integer' OR owner_account_id <= 0
            THEN 'legacy_owner_missing' ELSE 'legacy_noncanonical_slot' END,
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM provider_state_legacy_authority
WHERE owner_account_id IS NULL OR typeof(owner_account_id) <> 'integer' OR owner_account_id <= 0
   OR id IS NOT 'default';
INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, oauth_auth_url,
    oauth_redirect_uri, oauth_scopes_json, oauth_error, status, assistant_available, state_revision, updated_at)
SELECT 'default', configured, provider, method, owner_account_id, credential_ref, oauth_auth_url,
       oauth_redirect_uri, oauth_scopes_json, oauth_error, status, assistant_available,
       CASE WHEN typeof(state_revision) = 'integer' AND state_revision > 0 THEN state_revision ELSE 1 END,
       updated_at
FROM provider_state_legacy_authority
WHERE typeof(owner_account_id) = 'integer' AND owner_account_id > 0 AND id = 'default';
DROP TABLE provider_state_legacy_authority;
)";

// The order is fixed: the rename frees the name for the new table, and the old one is dropped only
// after both inserts. Id 'default' with owner 7 and revision 0 moves across with revision 1. Id
// 'old' with owner 7 is quarantined as 'provider_state:old:7', reason 'legacy_noncanonical_slot';
// 'default' without an owner becomes 'provider_state:default:unowned', reason
// 'legacy_owner_missing'.
std::string migration_batch() {
    return std::string(kRenameLegacyTable) + "CREATE TABLE provider_state " + std::string(kProviderStateColumns) + ";" +
           std::string(kMoveLegacyRows);
}

}  // namespace

Status migrate_provider_state_authority(WorkspaceDatabase& db) {
    // Runs before the shape check, so the quarantine table exists even where nothing has to be
    // migrated.
    TRY(db.execute(kQuarantineTable));
    struct Column {
        std::string name;
        bool is_not_null;
        std::int64_t key_position;
    };
    // SQLite reports the name in column 1, the NOT NULL flag in 3 and the place in the primary key
    // in 5, counted from 1, with 0 for columns outside the key. A missing table yields no rows,
    // and the rename below then fails, so provider_state must exist beforehand.
    auto columns = TRY(db.query_all("PRAGMA table_info(provider_state)", [](const db::Statement& r) {
        return Column{r.column_text(1), r.column_int64(3) == 1, r.column_int64(5)};
    }));
    bool owner_keyed = false, id_keyed = false;
    for (const auto& column : columns) {
        // Position counts as well as membership: a key of (id, owner_account_id) is still
        // migrated.
        if (column.name == "owner_account_id") owner_keyed = column.is_not_null && column.key_position == 1;
        if (column.name == "id") id_keyed = column.is_not_null && column.key_position == 2;
    }
    // Makes repeated calls cheap: a migrated table returns before any write transaction begins.
    if (owner_keyed && id_keyed) return {};
    // Immediate mode takes SQLite's write lock at the start. Table changes are transactional in
    // SQLite, so rename, copy and drop take effect together at the commit.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin provider authority migration: " + transaction.error());
    if (auto migrated = db.execute(migration_batch()); !migrated)
        return fail("Unable to migrate provider state authority: " + migrated.error());
    if (auto committed = transaction->commit(); !committed)
        return fail(provider_authority_migration_commit_error(committed.error()));
    return {};
}

// Independent of the authority migration; the table's definition lives with the sealed storage
// code.
Status ensure_provider_oauth_sealed_secrets_table(WorkspaceDatabase& db) {
    return create_provider_oauth_sealed_secrets_table(db);
}

}  // namespace orvel
