#pragma once
// The two summary members that need the database: the account's open gaps and
// the streams this installation advertises.
#include "core/result.h"
#include "ombrel/sync/ombrel_sync_readiness.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Nobody signed in fails as the gap reader does; without an installation
// identity no stream is advertised.
Status attach_ombrel_sync_stream_details(WorkspaceDatabase& db, OmbrelSyncReadiness& readiness);

// The summary from the account's sync state and the ledger's bookkeeping alone: the same
// document as one built from a whole workspace snapshot, without reading the rest of it.
Result<OmbrelSyncReadiness> read_ombrel_sync_summary(WorkspaceDatabase& db);

}  // namespace orvel
