#pragma once
// The replay guard's bookkeeping and the conflict and ledger indexes that the companion
// schema's migrations make on every store, old or new.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The per-session counts of the replay guard, kept by triggers on
// ombrel_session_requests; counted once when the table is first made.
Status ensure_session_request_bookkeeping(WorkspaceDatabase& db);

// The index that lets a pull read the account's latest conflict receipts
// without sorting every one it keeps.
Status ensure_recent_conflicts_index(WorkspaceDatabase& db);

// The indexes that keep the newest event of an account and a phone session's
// Pellion events one lookup each, however long the ledger is.
Status ensure_continuity_ledger_read_indexes(WorkspaceDatabase& db);

// The log of every write of a continuity receipt row (its account, receipt id
// and a random token, in the order written), kept by triggers on the receipts
// table; it lets a reader that proved the rows read again only those written since.
Status ensure_continuity_receipt_change_log(WorkspaceDatabase& db);

// True while exactly the triggers that keep that log are in place.
Result<bool> continuity_receipt_changes_are_logged(WorkspaceDatabase& db);

}  // namespace orvel
