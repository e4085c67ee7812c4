/*
 * Supplies the steps that several companion commands need: opening a prepared workspace, starting
 * the paired-device listener and turning its state into JSON, and building the sync summary from a
 * snapshot plus the database.
 */
#include "commands/ombrel/ombrel_command_support.h"

#include "background/background_companion.h"
#include "core/json.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "ombrel/sync/ombrel_sync_stream_details.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<InitializedWorkspace> open_initialized_workspace() {
    auto root = TRY(resolve_workspace_root());
    TRY(initialize_workspace(root));
    auto db = TRY(open_workspace_db(root));
    // The root is moved only now because both calls above still read it.
    return InitializedWorkspace{std::move(root), std::move(db)};
}

Result<ContinuityTransportState> start_paired_device_listener() {
    TRY(ensure_continuity_listener_started(app_device_server_services()));
    // The published record carries what the readiness proof has found since.
    const auto published = read_continuity_transport_state();
    // With no published record there is nothing to merge, so the current in-process state is the
    // answer.
    if (!published) return current_continuity_transport_state();
    auto transport = published->transport;
    // The two fields merge differently. The port is taken from the record in every case, while the
    // address is taken from it only when the transport has none: an empty server_url is filled in,
    // a set one stays even if the record's differs.
    transport.port = published->port;
    if (transport.server_url.empty()) transport.server_url = published->server_url;
    return transport;
}

nlohmann::ordered_json continuity_transport_state_value(const ContinuityTransportState& state) {
    auto value = parse_json_strict_ordered(ContinuityTransportState_write_json(state));
    // A state that cannot be parsed back becomes JSON null instead of an error, so callers of this
    // function have no failure to handle but may see null.
    return value ? std::move(*value) : nlohmann::ordered_json(nullptr);
}

Result<OmbrelSyncReadiness> ombrel_sync_summary(WorkspaceDatabase& db, const WorkspaceSnapshot& snapshot) {
    auto summary = build_ombrel_sync_readiness(snapshot.ombrel_sync, {}, {});
    // Fills in the summary in place from the database, since the two empty arguments above leave
    // those parts blank. If it fails, the partly built summary is not returned.
    TRY(attach_ombrel_sync_stream_details(db, summary));
    return summary;
}

}  // namespace orvel
