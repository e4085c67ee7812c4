#pragma once
// What a trust revocation asks of the Pellion bridge. The bridge's activation and
// remote-turn tables are not built yet, so there is nothing to reject or fence,
// and no runtime handle to signal.
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionRevocationCancellation {
    std::string request_id;
    bool signal_runtime = false;
};

struct PellionOutboxChange {
    std::string event_id;
};

struct PellionRevocationFence {
    std::vector<PellionRevocationCancellation> cancellations;
    std::vector<PellionOutboxChange> outbox_changes;
};

// Inside the caller's transaction.
Result<std::vector<PellionOutboxChange>> reject_pellion_activations_for_revoked_trust(
    WorkspaceDatabase& db, std::string_view account_ref, std::string_view trust_id);
Result<PellionRevocationFence> fence_pellion_remote_turns_for_revocation(WorkspaceDatabase& db,
                                                                         std::string_view account_ref,
                                                                         std::string_view trust_id,
                                                                         std::string_view revoked_at);
// After the commit. Without a runtime the cancellations stay pending.
Status apply_pellion_revocation_cancellations(const std::vector<PellionRevocationCancellation>& cancellations);
void signal_pellion_cancellations_for_revoked_sessions(const std::vector<PellionRevocationCancellation>& cancellations);

// Everything a revocation asks of Pellion and the doorbell, in one place so a test
// can stand in for the runtime and watch the order of the calls.
struct PellionRevocationBridge {
    std::function<Result<std::vector<PellionOutboxChange>>(WorkspaceDatabase&, std::string_view account_ref,
                                                           std::string_view trust_id)>
        reject_activations;
    std::function<Result<PellionRevocationFence>(WorkspaceDatabase&, std::string_view account_ref,
                                                 std::string_view trust_id, std::string_view revoked_at)>
        fence_remote_turns;
    std::function<Status(const std::vector<PellionRevocationCancellation>&)> apply_cancellations;
    std::function<void(const std::vector<PellionRevocationCancellation>&)> signal_cancellations;
    // Takes the outbox change's event id as the doorbell's wake key.
    std::function<void(std::string wake_key)> ring_outbox_doorbell;
    std::function<void()> wake_coordinator;
};
// The operations above, the outbox doorbell and the remote-turn coordinator.
const PellionRevocationBridge& pellion_revocation_bridge();

}  // namespace orvel
