#pragma once
// Ending one paired phone's trust: from the desktop, from the phone itself, or by
// forced repair, which pairs anew at once.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pellion/pellion_revocation.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct TrustRevocationResult {
    nlohmann::ordered_json envelope;
    std::uint64_t cleared_cursor_count = 0;
    std::uint64_t cleared_served_cursor_count = 0;
    std::uint64_t cleared_legacy_cursor_count = 0;
    std::uint64_t abandoned_gap_count = 0;
};

struct ForceRepairOmbrelPairingInput {
    std::string device_id;
    std::string confirm;
};

// The caller holds the account-authority transition lock.
Result<TrustRevocationResult> revoke_ombrel_device_trust(WorkspaceDatabase& db, std::string_view device_id,
                                                         OsKeyringKeyStore& key_store,
                                                         const AccountAuthority& authority,
                                                         const std::optional<std::string>& message,
                                                         const Clock& clock = system_clock(),
                                                         const PellionRevocationBridge& bridge = pellion_revocation_bridge());

// The command body: trims the id, takes the lock and the signed-in account.
Result<nlohmann::ordered_json> revoke_trusted_device_command(WorkspaceDatabase& db, std::string_view device_id,
                                                             OsKeyringKeyStore& key_store);

Result<ForceRepairOmbrelPairingInput> ForceRepairOmbrelPairingInput_deserialize_value(const nlohmann::json& value);

// "RESET" typed exactly, then revoke and issue a fresh pairing bootstrap.
Result<nlohmann::ordered_json> force_repair_pairing_trust(WorkspaceDatabase& db,
                                                          const ContinuityTransportState& transport,
                                                          const ForceRepairOmbrelPairingInput& input,
                                                          OsKeyringKeyStore& key_store);

}  // namespace orvel
