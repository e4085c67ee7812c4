#pragma once
// What the bridge's transactional steps share: the doorbell they ring after a
// commit, the test of whether a transaction is still open, and the line between
// a failure of the moment (retried) and a failure of the row itself.
#include <functional>
#include <string>
#include <string_view>

#include "workspace/workspace_db.h"

namespace orvel {

// Rings the outbound doorbell with the id of the event the phone must pull; in
// production spawn_outbox_doorbell_sync, in tests a recorder.
using PellionDoorbell = std::function<void(std::string event_id)>;
const PellionDoorbell& pellion_outbox_doorbell();

bool is_inside_transaction(WorkspaceDatabase& db);
// Every way out of a step that began a transaction ends it; a failing rollback is dropped.
void roll_back_if_open(WorkspaceDatabase& db);
// COMMIT, or the failure text followed by the database's error.
Status commit_pellion_step(WorkspaceDatabase& db, std::string_view failure);

// A failure that says nothing about the row: the database was busy, full or
// unreadable, the key store or the account could not be reached, a lock was
// poisoned. Work that meets one keeps its row as it was and is retried; any
// other failure belongs to the row.
bool is_transient_pellion_failure(WorkspaceDatabase& db, std::string_view error);

}  // namespace orvel
