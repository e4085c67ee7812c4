#include "commands/agent_commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/agent_memory_access.h"
#include "agents/agent_row_upsert.h"
#include "commands/snapshot_value.h"
#include "core/time.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/memory_context_manifest.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// The shape every agent command shares: the workspace made ready, then its database.
Result<std::pair<std::filesystem::path, WorkspaceDatabase>> open_ready_workspace() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    return std::pair{std::move(root), std::move(db)};
}

Result<WorkspaceSnapshot> published_snapshot(WorkspaceDatabase& db, const std::filesystem::path& root) {
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

Result<WorkspaceSnapshot> save_agent(const AgentInput& input) {
    auto [root, db] = TRY(open_ready_workspace());
    TRY(upsert_agent_row(db, input, now_rfc3339_utc()));
    return published_snapshot(db, root);
}

Result<WorkspaceSnapshot> set_agent_memory_access(const std::string& agent_id, const std::string& access_mode,
                                                  const std::vector<std::string>& scopes) {
    auto [root, db] = TRY(open_ready_workspace());
    const auto before = TRY(read_workspace_snapshot(db, root));
    const auto agent = std::find_if(before.agents.begin(), before.agents.end(),
                                    [&agent_id](const AgentRecord& record) { return record.id == agent_id; });
    if (agent == before.agents.end()) return fail("Unknown agent id: " + agent_id);
    const auto mode = normalize_memory_access_mode(access_mode);
    TRY(upsert_memory_agent_link(db, agent_id, mode, scopes, now_rfc3339_utc()));
    TRY(insert_receipt(db, memory_access_receipt(agent->name, mode, now_rfc3339_utc())));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_memory_context_manifest(root, snapshot));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace

Result<CommandValue> save_agent_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(save_agent(parameters.record<AgentInput>(0)));
}

Result<CommandValue> set_agent_memory_access_command(const CommandContext&, DecodedParameters& parameters) {
    std::vector<std::string> scopes;
    if (!parameters.value(2).is_null()) scopes = parameters.value(2).get<std::vector<std::string>>();
    return snapshot_value(set_agent_memory_access(parameters.value(0).get<std::string>(),
                                                  parameters.value(1).get<std::string>(), scopes));
}

}  // namespace orvel
