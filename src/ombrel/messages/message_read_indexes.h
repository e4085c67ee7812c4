#pragma once
// The indexes the message reads page by: without them a conversation read
// ranked every ledger and archive event of the account, scanned every card and
// attachment it held, and opened its whole outbox.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Creates the missing ones; each run of the companion schema asks again.
Status ensure_message_read_indexes(WorkspaceDatabase& db);

}  // namespace orvel
