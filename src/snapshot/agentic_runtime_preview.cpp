/*
 * Builds a JSON value from five members of a workspace snapshot. The command entry point prepares
 * the workspace, reads a snapshot and passes it to the builder, which touches neither disk nor
 * database.
 */
#include "snapshot/agentic_runtime_preview.h"

#include "snapshot/initialize_workspace.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

nlohmann::json build_agentic_runtime_preview(const WorkspaceSnapshot& snapshot) {
    // Converting an ordered value to the plain one re-sorts every object's keys.
    // Ill-formed UTF-8 from a row becomes U+FFFD, as in every written form.
    auto sorted = [](const OrderedJson& value) {
        // The value goes through compact text and back, because parsing into the plain type is
        // what sorts the keys. With exceptions off, a parse failure would yield a discarded value
        // instead of a throw.
        return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), nullptr,
                                     false);
    };
    nlohmann::json preview = nlohmann::json::object();
    preview["agentSeats"] = sorted(to_ordered_json(snapshot.agent_seats));
    preview["toolCapabilities"] = sorted(to_ordered_json(snapshot.tool_capabilities));
    preview["toolExecutionReceipts"] = sorted(to_ordered_json(snapshot.tool_execution_receipts));
    preview["productivity"] = sorted(to_ordered_json(snapshot.productivity));
    preview["ombrelSync"] = sorted(to_ordered_json(snapshot.ombrel_sync));
    return preview;
}

Result<nlohmann::json> get_agentic_runtime_preview() {
    const auto root = TRY(resolve_workspace_root());
    // The snapshot returned here is dropped; the call matters for its migrations, seeds and
    // published files.
    TRY(initialize_workspace(root));
    const auto fresh_root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(fresh_root));
    const auto snapshot = TRY(read_workspace_snapshot(db, fresh_root));
    return build_agentic_runtime_preview(snapshot);
}

}  // namespace orvel
