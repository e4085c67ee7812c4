#pragma once
// A paired device's vault metadata applied here: after the sender, its trust
// and its session are checked, remote entries are kept by strictly higher
// revision, tombstones remove what they supersede and stay, and the request id
// derived from the event makes a re-delivery a replay.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_entry_records.h"
#include "vault/vault_sync_records.h"

namespace orvel {

struct VaultSyncDelivery {
    std::string device_id;    // the authenticated sender
    std::string session_id;   // of its signed request
    std::string delivery_id;  // the push's request id
};

Result<VaultMutationResult> apply_remote_vault_sync_projection(VaultCommandContext& context,
                                                               std::string_view request_id,
                                                               const VaultSyncProjection& projection,
                                                               const VaultSyncDelivery& delivery,
                                                               const Clock& clock = system_clock());

// The pushed vault events of one accepted push, each applied under its own
// request id, in order; the first error stops the batch (what came before
// stays applied). The number applied.
Result<std::int64_t> import_remote_vault_sync_events(WorkspaceDatabase& db,
                                                     std::span<const ContinuityEventEnvelope> envelopes,
                                                     const CapturedAccountAuthority& authority,
                                                     const VaultSyncDelivery& delivery,
                                                     const Clock& clock = system_clock());

}  // namespace orvel
