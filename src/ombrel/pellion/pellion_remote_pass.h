#pragma once
// One pass of the remote-turn coordinator: up to eight bounded steps (a fenced
// cancellation, a stale or a current activation request, a stored terminal, the
// head of the queue), and at most one launch, which ends the pass. Every step
// commits on its own, so a pass that fails halfway is continued by the next.
#include <functional>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/pellion/pellion_bridge_steps.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_runtime_host.h"
#include "workspace/workspace_db.h"

namespace orvel {

// What a pass works with; the process's own comes from the workspace and the
// credential store, tests give theirs.
struct PellionPassContext {
    // A fresh connection to the workspace database (the launch closes the pass's own).
    std::function<Result<WorkspaceDatabase>()> open_database;
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& signing_key;
    OsKeyringKeyStore& data_keys;
    const Clock& clock;
    PellionRemoteTurnHost& host;
    PellionDoorbell ring = pellion_outbox_doorbell();
};

// Success with whether more work waits, or the error the coordinator retries after.
Result<bool> run_pellion_remote_turn_pass(const PellionPassContext& context);

// The sweep and the receipt step: whether they did something.
Result<bool> reject_next_stale_pellion_activation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                  const PellionDoorbell& ring);
Result<bool> receipt_next_current_pellion_activation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                     const PellionDoorbell& ring);
// The oldest running turn with a stored terminal and no final message, exported.
Result<bool> export_next_stored_pellion_terminal(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                 const PellionDoorbell& ring);

}  // namespace orvel
