#pragma once
// Keeps pending bootstraps, the setup-code cache and the legacy pairing rows in step.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Each statement commits on its own: expired bootstraps, scrubbed legacy session
// rows, and cached codes of bootstraps no longer pending (of any account) dropped.
Status expire_stale_pairing_state(WorkspaceDatabase& db, std::string_view account_ref,
                                  const Clock& clock = system_clock());

// The active account's pending pairing view, or nothing (signed out, none pending,
// or its code lost with a restart, which expires it).
Result<std::optional<nlohmann::ordered_json>> load_pending_pairing_session(WorkspaceDatabase& db,
                                                                           const ContinuityTransportState& transport,
                                                                           OsKeyringKeyStore& key_store,
                                                                           const Clock& clock = system_clock());

// Milliseconds since the epoch of an RFC 3339 text; 0 when it does not parse.
std::int64_t pairing_expiry_epoch_ms(std::string_view text);

}  // namespace orvel
