#pragma once
// What the companion commands share: the initialised workspace with its
// database, and the paired-device listener started on first use.
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/sync/ombrel_sync_readiness.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct InitializedWorkspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
};

// Root resolved, workspace set up, database opened, in that order.
Result<InitializedWorkspace> open_initialized_workspace();

// Starts the listener once per process (later calls read what it published).
Result<ContinuityTransportState> start_paired_device_listener();

nlohmann::ordered_json continuity_transport_state_value(const ContinuityTransportState& state);

// The summary of the snapshot's sync state with the open gaps and advertised streams.
Result<OmbrelSyncReadiness> ombrel_sync_summary(WorkspaceDatabase& db, const WorkspaceSnapshot& snapshot);

}  // namespace orvel
