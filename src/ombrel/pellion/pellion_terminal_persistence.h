#pragma once
// Where the session driver hands a phone-requested turn's outcome: stored once,
// sealed, on the running turn's row, and then exported to the phone. Storing
// first makes the outcome durable before anything is sent; an export that fails
// is retried by the coordinator from the stored terminal.
#include <filesystem>
#include <functional>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/pellion/pellion_bridge_steps.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_remote_terminal.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The workspace initialisation (folders and every module's schema) the
// persistence runs before it opens the database: the application's, installed at
// start-up, since the workspace may have been reset since. None installed: none run.
using PellionWorkspaceInitializer = std::function<Status(const std::filesystem::path& root)>;
void install_pellion_terminal_workspace_initializer(PellionWorkspaceInitializer initialize);

// On the driver's thread, with a connection of its own; wakes the coordinator
// once the store step was reached, whatever it returned.
Status persist_pellion_remote_turn_terminal(PersistedPellionTerminal terminal);

// The transactional core; the connection is outside any transaction.
Status store_pellion_remote_terminal(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                     const PersistedPellionTerminal& terminal,
                                     const PellionDoorbell& ring = pellion_outbox_doorbell());

}  // namespace orvel
