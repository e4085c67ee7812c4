#pragma once
// The replay guard's bookkeeping and the conflict index that the companion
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

}  // namespace orvel
