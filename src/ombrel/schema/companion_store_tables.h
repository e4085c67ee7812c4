#pragma once
// The account-scoped companion tables as the build before the versioned
// companion schema created them, with no version recorded. The runner upgrades
// such a store without moving a row; tests and benchmarks use this to make one.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates, when missing, the account-scoped companion tables with their indexes,
// the sync-state columns added after account scoping, the installation identity
// table and the session request bookkeeping. Records no migration version.
Status ensure_companion_store_tables(WorkspaceDatabase& db);

// The per-session counts of the replay guard, kept by triggers on
// ombrel_session_requests; counted once when the table is first made.
Status ensure_session_request_bookkeeping(WorkspaceDatabase& db);

// The index that lets a pull read the account's latest conflict receipts
// without sorting every one it keeps.
Status ensure_recent_conflicts_index(WorkspaceDatabase& db);

}  // namespace orvel
