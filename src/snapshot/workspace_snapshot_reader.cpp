#include "snapshot/workspace_snapshot_reader.h"

#include "account/account_state.h"
#include "agents/agent_records.h"
#include "core/time.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "platform/platform_words.h"
#include "providers/account_bound_provider_state.h"
#include "providers/provider_kept_route.h"
#include "snapshot/project_records.h"
#include "workspace/action_templates.h"
#include "workspace/dashboard_records.h"
#include "workspace/memory_notes.h"
#include "workspace/memory_vault_record.h"
#include "workspace/productivity.h"
#include "workspace/tool_capability_catalog.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

Result<WorkspaceSnapshot> read_workspace_snapshot(WorkspaceDatabase& db, const std::filesystem::path& root) {
    WorkspaceSnapshot snapshot;
    snapshot.root_path = root.string();
    snapshot.folders.assign(std::begin(kWorkspaceFolders), std::end(kWorkspaceFolders));
    snapshot.account = TRY(read_account_state(db));
    snapshot.provider = TRY(read_account_bound_provider_state(db));
    // A login replacing a connection leaves that connection serving until it connects: the
    // provider answer says so, the same route the resolver gives Quarn, Pellion and the lanes.
    if (const auto owner = snapshot.provider.owner_account_id) {
        snapshot.provider.kept_route =
            TRY(route_kept_by_login(db, *owner, snapshot.provider.status, snapshot.provider.credential_ref));
        if (snapshot.provider.kept_route) snapshot.provider.assistant_available = true;
    }
    snapshot.memory_vault = TRY(read_default_memory_vault(db, root));
    snapshot.memory_notes = TRY(list_recent_memory_notes(db));
    snapshot.memory_links = TRY(read_memory_agent_links(db));
    const std::string now = now_rfc3339_utc();
    // The Quarn seat may use, unasked, what only reads.
    std::vector<std::string> read_capability_ids;
    for (const auto& capability : build_tool_capability_catalog())
        if (capability.risk == "read") read_capability_ids.push_back(capability.id);
    snapshot.agent_seats = built_in_agent_seats(read_capability_ids, now);
    snapshot.tool_capabilities = build_tool_capability_catalog();
    // The newest receipts are read once for both lists; each read sorted the whole table before it had an index.
    snapshot.receipts = TRY(read_recent_receipts(db));
    snapshot.tool_execution_receipts = collect_tool_execution_receipts(snapshot.receipts);
    snapshot.productivity = empty_productivity_snapshot();
    std::optional<std::string> account_ref;
    if (snapshot.account.signed_in && snapshot.account.account_id)
        account_ref = "account." + std::to_string(*snapshot.account.account_id);
    snapshot.ombrel_sync = TRY(read_ombrel_sync_state(db));
    snapshot.machines = TRY(list_machines(db));
    snapshot.agents = TRY(read_agent_records(db, account_ref, snapshot.ombrel_sync.imported_agents));
    snapshot.dashboards = TRY(read_dashboard_rows(db));
    snapshot.projects = TRY(read_owned_projects(db));
    snapshot.actions = TRY(query_action_rows(db));
    // Read once: every command answers with a snapshot, and the system does not change under us.
    static const std::string this_computer_os = platform::this_computer_os_name();
    snapshot.this_computer_os = this_computer_os;
    return snapshot;
}

}  // namespace orvel
