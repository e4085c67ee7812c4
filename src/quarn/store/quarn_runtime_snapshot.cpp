/*
 * Gathers the agent's state from the store into one QuarnRuntimeSnapshot and renders it as JSON.
 * build_quarn_runtime_snapshot runs the reads one after another through TRY, so the first error
 * ends the build and is returned in place of the snapshot. quarn_runtime_snapshot_json works from
 * the filled struct alone, without the store, and hands each part to the writer for its type.
 */
#include "quarn/store/quarn_runtime_snapshot.h"

#include <nlohmann/json.hpp>

#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"

namespace orvel {

Result<QuarnRuntimeSnapshot> build_quarn_runtime_snapshot(QuarnStore& store) {
    QuarnRuntimeSnapshot snapshot;
    snapshot.identity = TRY(read_quarn_identity(store));
    snapshot.settings = TRY(load_quarn_runtime_settings(store));
    snapshot.provider = TRY(load_quarn_provider_state(store));
    // A page request without a cursor value and with a limit of 20; the snapshot keeps the
    // conversations and drops the rest of the page result.
    snapshot.conversations =
        TRY(list_quarn_conversation_page(store, std::nullopt, kQuarnSnapshotConversationLimit)).conversations;
    snapshot.recent_runs = TRY(list_recent_quarn_runs(store));
    snapshot.tool_registry = TRY(list_quarn_registry_tools(store));
    snapshot.tool_permissions = TRY(list_quarn_tool_permissions(store));
    snapshot.pending_approvals = TRY(list_pending_quarn_approvals(store));
    snapshot.mcp_servers = TRY(list_quarn_mcp_servers(store));
    snapshot.skills = TRY(list_quarn_skills(store));
    snapshot.receipts = TRY(list_recent_quarn_receipts(store));
    // Stamped after the last read, so it marks when the snapshot was finished, not when any of its
    // rows changed.
    snapshot.updated_at = quarn_timestamp_now();
    return snapshot;
}

nlohmann::ordered_json quarn_runtime_snapshot_json(const QuarnRuntimeSnapshot& snapshot) {
    // The ordered type emits keys in the order of these assignments, so moving a line moves its
    // key in the output.
    nlohmann::ordered_json out;
    out["identity"] = quarn_identity_json(snapshot.identity);
    out["settings"] = quarn_runtime_settings_json(snapshot.settings);
    out["provider"] = quarn_provider_status_json(snapshot.provider);
    out["conversations"] = quarn_json_list(snapshot.conversations, quarn_conversation_json);
    out["recentRuns"] = quarn_json_list(snapshot.recent_runs, quarn_run_json);
    out["toolRegistry"] = quarn_json_list(snapshot.tool_registry, quarn_registry_tool_json);
    out["toolPermissions"] = quarn_json_list(snapshot.tool_permissions, quarn_tool_permission_json);
    out["pendingApprovals"] = quarn_json_list(snapshot.pending_approvals, quarn_tool_approval_json);
    out["mcpServers"] = quarn_json_list(snapshot.mcp_servers, quarn_mcp_server_json);
    out["skills"] = quarn_json_list(snapshot.skills, quarn_skill_json);
    out["receipts"] = quarn_json_list(snapshot.receipts, quarn_receipt_json);
    out["updatedAt"] = snapshot.updated_at;
    return out;
}

}  // namespace orvel
