#include "ombrel/ombrel_schema_migrations.h"

#include <string_view>

#include "ombrel/companion_store_tables.h"
#include "ombrel/crypto/continuity_crypto_migrations.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/pellion/pellion_bridge_migrations.h"
#include "platform/credential_store.h"

namespace orvel {

namespace {

constexpr std::string_view kLedgerSql = R"(
CREATE TABLE IF NOT EXISTS ombrel_schema_migrations (
    version INTEGER PRIMARY KEY,
    checksum TEXT NOT NULL,
    applied_at TEXT NOT NULL
);
)";

// The authority statements of the account scoping version. They are written so
// that the full version, when it runs later, finds them already applied: both
// tables are created only when missing and the seed never replaces a row.
constexpr std::string_view kAccountAuthoritySql = R"(
CREATE TABLE IF NOT EXISTS ombrel_account_authority (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    active_account_ref TEXT,
    authority_revision INTEGER NOT NULL,
    transition_state TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ombrel_account_quarantine (
    source_table TEXT NOT NULL,
    source_key TEXT NOT NULL,
    reason TEXT NOT NULL,
    quarantined_at TEXT NOT NULL,
    PRIMARY KEY (source_table, source_key)
);
INSERT OR IGNORE INTO ombrel_account_authority
    (id, active_account_ref, authority_revision, transition_state, updated_at)
SELECT 'default',
       CASE WHEN signed_in = 1 AND account_id > 0 THEN 'account.' || account_id ELSE NULL END,
       1,
       CASE WHEN signed_in = 1 AND account_id > 0 THEN 'active' ELSE 'signed_out' END,
       updated_at
FROM account_state
WHERE id = 'default';
INSERT OR IGNORE INTO ombrel_account_authority
    (id, active_account_ref, authority_revision, transition_state, updated_at)
VALUES ('default', NULL, 1, 'signed_out', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
)";

}  // namespace

Status run_ombrel_schema_migrations(WorkspaceDatabase& db) {
    if (auto created = db.execute(kLedgerSql); !created)
        return fail("Unable to initialize Ombrel migration ledger: " + created.error());
    auto transaction = TRY(db::Transaction::immediate(db));
    TRY(db.execute(kAccountAuthoritySql));
    TRY(ensure_companion_store_tables(db));
    TRY(transaction.commit());
    TRY(run_pellion_bridge_migrations(db));
    // Values already sealed under an older workspace's key must keep opening
    // under the key table every later step reads.
    const auto credentials = platform::credential_store();
    TRY(adopt_least_form_continuity_data_keys(db, credentials));
    // One key read per key for the whole run, the gate's pass over every value included.
    ContinuityDataKeyStore keys(credentials, true);
    return run_continuity_crypto_migrations(db, keys);
}

}  // namespace orvel
