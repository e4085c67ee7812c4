/*
 * Gives the bridge's steps a common way to end a transaction, ring for outgoing events and sort
 * failures into retryable ones and those that belong to the row. Both transaction helpers rely on
 * SQLite's autocommit flag, not on a flag of their own.
 */
#include "ombrel/pellion/pellion_bridge_steps.h"

#include <sqlite3.h>

#include "account/account_authority.h"
#include "ombrel/doorbell/continuity_doorbell.h"

namespace orvel {

const PellionDoorbell& pellion_outbox_doorbell() {
    static const PellionDoorbell ring = [](std::string event_id) { spawn_outbox_doorbell_sync(std::move(event_id)); };
    return ring;
}

bool is_inside_transaction(WorkspaceDatabase& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

// SQLite can end a transaction itself after some errors, and a failed COMMIT can leave it open, so
// the connection is asked first.
void roll_back_if_open(WorkspaceDatabase& db) {
    if (is_inside_transaction(db)) (void)db.execute("ROLLBACK");
}

Status commit_pellion_step(WorkspaceDatabase& db, std::string_view failure) {
    if (auto committed = db.execute("COMMIT"); !committed) {
        roll_back_if_open(db);
        return fail(std::string(failure) + committed.error());
    }
    return {};
}

bool is_transient_pellion_failure(WorkspaceDatabase& db, std::string_view error) {
    // The mask reduces extended codes to their primary one: SQLITE_IOERR_READ, 266, becomes 10,
    // SQLITE_IOERR.
    switch (sqlite3_errcode(db.handle()) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
        return true;
    default:
        break;
    }
    return error.starts_with("continuity_crypto.storage_unavailable") || error.starts_with("keyring_unavailable") ||
           error.starts_with("identity_repair_required") || is_account_authority_changed(error) ||
           is_account_authority_denied(error) || is_account_authority_repair_required(error) ||
           error.find("poisoned") != std::string_view::npos;
}

}  // namespace orvel
