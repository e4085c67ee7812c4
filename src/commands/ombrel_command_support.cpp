/*
 * Gives the phone commands their common steps: opening the workspace, starting the device
 * listener, and turning transport and sync state into answers.
 */
#include "commands/ombrel_command_support.h"

#include "core/json.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/ombrel_sync_documents.h"
#include "ombrel/ombrel_sync_stream_details.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<InitializedWorkspace> open_initialized_workspace() {
    auto root = TRY(resolve_workspace_root());
    // Must run before the database is opened, so that it opens in a prepared workspace.
    TRY(initialize_workspace(root));
    auto db = TRY(open_workspace_db(root));
    return InitializedWorkspace{std::move(root), std::move(db)};
}

Result<ContinuityTransportState> start_paired_device_listener() {
    auto services = standard_device_server_services();
    // Set before the start call, which receives the services. Failures in the callback are
    // dropped.
    services.refresh_snapshot_files = [](WorkspaceDatabase& db, const std::filesystem::path& root) {
        if (auto snapshot = read_workspace_snapshot(db, root)) (void)write_workspace_snapshot(root, *snapshot);
    };
    return TRY(ensure_continuity_listener_started(services)).transport;
}

nlohmann::ordered_json continuity_transport_state_value(const ContinuityTransportState& state) {
    auto value = parse_json_strict_ordered(ContinuityTransportState_write_json(state));
    // Text that does not parse becomes null, so the rest of the answer survives.
    return value ? std::move(*value) : nlohmann::ordered_json(nullptr);
}

Result<OmbrelSyncReadiness> ombrel_sync_summary(WorkspaceDatabase& db, const WorkspaceSnapshot& snapshot) {
    auto summary = build_ombrel_sync_readiness(snapshot.ombrel_sync, {}, {});
    // Adds what the snapshot lacks, straight from the database; an error discards the summary.
    TRY(attach_ombrel_sync_stream_details(db, summary));
    return summary;
}

}  // namespace orvel
