#pragma once
// The phone's Pellion events applied to the bridge tables: one push's batch in
// one immediate transaction (all or nothing), and the catch-up that re-applies
// the current device session's events one by one, skipping the refusals a later
// event may cure.
#include <optional>
#include <span>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/pellion/pellion_trust_checks.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The installation identity and signing key that announce queued turns, loaded
// before any transaction; absent while the coordinator is not installed.
struct PellionAnnouncer {
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& signing_key;
};

struct PellionMaterialization {
    OsKeyringKeyStore& data_keys;
    const Clock& clock;
    std::optional<PellionAnnouncer> announcer;
};

// The number of turns newly queued; on an error nothing of the batch remains.
Result<int> materialize_pellion_continuity_event(WorkspaceDatabase& db, const PellionMaterialization& context,
                                                 const AccountAuthority& authority,
                                                 const VerifiedPeerSession& verified,
                                                 std::span<const ContinuityEventEnvelope> envelopes);

// The total newly queued; events applied before an error stay applied.
Result<int> materialize_pending_pellion_ledger_events(WorkspaceDatabase& db, const PellionMaterialization& context,
                                                      const AccountAuthority& authority,
                                                      const VerifiedPeerSession& verified);
// The same for each session in turn, their rows read together.
Result<int> materialize_pending_pellion_ledger_events(WorkspaceDatabase& db, const PellionMaterialization& context,
                                                      const AccountAuthority& authority,
                                                      std::span<const VerifiedPeerSession> sessions);

}  // namespace orvel
