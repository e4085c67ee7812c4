#pragma once
// The moment a phone becomes a trusted device of the signed-in account.
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/consume_request.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Validates the body, then in one immediate transaction trusts the phone, issues
// its 90-day session, consumes the bootstrap and answers the signed response.
Result<nlohmann::ordered_json> consume_pairing_request(WorkspaceDatabase& db, const ContinuityTransportState& transport,
                                                       const QueryParameters& query, const nlohmann::json& body,
                                                       OsKeyringKeyStore& key_store,
                                                       const Clock& clock = system_clock());

// Rereads the workspace snapshot and rewrites its files, failures ignored. The
// snapshot reads every area, so the device server that routes here hands it down;
// none leaves the files as they are.
using RefreshSnapshotFiles = std::function<Status(WorkspaceDatabase& db, const std::filesystem::path& root)>;

// The device server's consume route: consumes the pairing in the workspace at
// `root`, records a failure as the phone's last peer error, clears it on success
// and refreshes the snapshot files.
Result<nlohmann::ordered_json> handle_pairing_consume_request(const ContinuityTransportState& transport,
                                                              const QueryParameters& query,
                                                              const nlohmann::json& body,
                                                              const std::filesystem::path& root,
                                                              OsKeyringKeyStore& key_store, const Clock& clock,
                                                              const RefreshSnapshotFiles& refresh_snapshot_files);

}  // namespace orvel
