#pragma once
// What a trust revocation asks of the Pellion bridge: inside its transaction the
// phone's open activation requests get negative receipts and its live turns end
// (queued ones at once, running ones fenced as "cancellation_pending"); after the
// commit each fenced turn is stopped exactly on the runtime host and confirmed.
// A fenced turn that cannot be stopped now stays pending and is settled later.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/pellion/pellion_bridge_steps.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_runtime_host.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionRevocationCancellation {
    std::string account_ref;
    std::string request_id;
    std::string conversation_id;
    std::string session_id;
    std::string lifecycle_id;
    std::optional<std::string> model_id;
    bool runtime_fenced = false;
    bool operator==(const PellionRevocationCancellation&) const = default;
};

struct PellionRevocationOutcome {
    std::vector<std::string> event_ids;  // status events of the queued turns
    std::vector<PellionRevocationCancellation> cancellations;
};

inline constexpr std::string_view kPellionRevocationFenceSummary =
    "Trusted-device revocation is waiting for exact provider termination";
inline constexpr std::string_view kPellionRuntimeUnavailableForCancellation =
    "Pellion runtime is unavailable; exact cancellations remain durably pending";

// Inside the revocation transaction; the event ids of the receipts written.
Result<std::vector<std::string>> reject_pellion_activations_for_revoked_trust(WorkspaceDatabase& db,
                                                                              const PellionEventAuthor& author,
                                                                              std::string_view trust_id);
// Inside the revocation transaction. Fences set before a failure are lifted again.
Result<PellionRevocationOutcome> fence_pellion_remote_turns_for_revocation(WorkspaceDatabase& db,
                                                                           const PellionEventAuthor& author,
                                                                           std::string_view trust_id,
                                                                           std::string_view now,
                                                                           PellionRemoteTurnHost* host);
// After a rollback: the fences the attempt set are lifted. Never fails.
void release_pellion_revocation_fences(const PellionRevocationOutcome& outcome, PellionRemoteTurnHost* host);
// After the commit; the cancellations after a failing one stay pending.
Status apply_pellion_revocation_cancellations(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                              const PellionRevocationOutcome& outcome, PellionRemoteTurnHost* host,
                                              const PellionDoorbell& ring = pellion_outbox_doorbell());
// Outside any transaction: the id of the terminal status event.
Result<std::string> commit_confirmed_pellion_cancellation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                          const PellionRevocationCancellation& cancellation);
// The oldest "cancellation_pending" turn of the signed-in account fenced, stopped
// and confirmed; false when none was pending.
Result<bool> settle_next_pellion_cancellation_pending(WorkspaceDatabase& db, PellionRemoteTurnHost& host,
                                                      const OmbrelInstallationIdentity& identity,
                                                      const InstallationSigningKey& signing_key,
                                                      OsKeyringKeyStore& data_keys, const Clock& clock,
                                                      const PellionDoorbell& ring = pellion_outbox_doorbell());

// What the revocation hands the bridge besides the connection.
struct PellionRevocationContext {
    const AccountAuthority& authority;
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& signing_key;
    const Clock& clock;
};

// Everything a revocation asks of Pellion and the doorbell, in one place so a test
// can stand in for the runtime and watch the order of the calls.
struct PellionRevocationBridge {
    std::function<Result<std::vector<std::string>>(WorkspaceDatabase&, const PellionRevocationContext&,
                                                   std::string_view trust_id)>
        reject_activations;
    std::function<Result<PellionRevocationOutcome>(WorkspaceDatabase&, const PellionRevocationContext&,
                                                   std::string_view trust_id, std::string_view revoked_at)>
        fence_remote_turns;
    std::function<Status(WorkspaceDatabase&, const PellionRevocationContext&, const PellionRevocationOutcome&)>
        apply_cancellations;
    std::function<void(const PellionRevocationOutcome&)> release_fences;
    // Takes the changed event's id as the doorbell's wake key.
    std::function<void(std::string wake_key)> ring_outbox_doorbell;
    std::function<void()> wake_coordinator;
};
// The operations above over the process-wide runtime host (none when it is not
// installed), the outbox doorbell and the remote-turn coordinator.
const PellionRevocationBridge& pellion_revocation_bridge();

}  // namespace orvel
