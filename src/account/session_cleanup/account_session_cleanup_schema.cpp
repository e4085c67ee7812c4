/*
 * Upgrades an older account_session_cleanup_status table by rebuilding it with the wider status
 * check, since SQLite can't alter a CHECK constraint in place. Rename, copy and drop share one
 * transaction, so a failure leaves the old table and its rows.
 */
#include "account/session_cleanup/account_session_cleanup_schema.h"

namespace orvel {

Status migrate_account_session_cleanup_schema(WorkspaceDatabase& db) {
    auto definition = db.query_optional(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'account_session_cleanup_status'",
        [](const db::Statement& row) { return row.column_text(0); });
    if (!definition) return fail("Unable to inspect account session cleanup schema: " + definition.error());
    // The quoted word in the stored CREATE text is the version mark, so a second run returns here.
    // A missing table also returns: there is nothing to rebuild.
    if (!*definition || (*definition)->find("'prepared'") != std::string::npos) return {};

    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to migrate account session cleanup schema: " + transaction.error());
    // The old table is renamed first to free its name for the new one. The copy names its columns,
    // so it doesn't depend on their order in the old table.
    auto rebuilt = db.execute(R"(
ALTER TABLE account_session_cleanup_status RENAME TO account_session_cleanup_status_legacy;
CREATE TABLE account_session_cleanup_status (
    owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0),
    cleanup_ref TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('prepared', 'pending', 'cleaned', 'cleanup_failed')),
    reason TEXT NOT NULL,
    detail TEXT NOT NULL,
    attempt_count INTEGER NOT NULL CHECK (typeof(attempt_count) = 'integer' AND attempt_count > 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_id, cleanup_ref)
);
INSERT INTO account_session_cleanup_status
    (owner_account_id, cleanup_ref, status, reason, detail, attempt_count, updated_at)
SELECT owner_account_id, cleanup_ref, status, reason, detail, attempt_count, updated_at
FROM account_session_cleanup_status_legacy;
DROP TABLE account_session_cleanup_status_legacy;
)");
    if (!rebuilt) return fail("Unable to migrate account session cleanup schema: " + rebuilt.error());
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit account session cleanup migration: " + committed.error());
    return {};
}

}  // namespace orvel
