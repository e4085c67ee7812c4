#pragma once
// The whole workspace state as the front end sees it. Built from the main
// database by read_workspace_snapshot; the database stays the source of truth.
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "providers/provider_state.h"
#include "snapshot/project_records.h"
#include "workspace/action_templates.h"
#include "workspace/dashboard_records.h"
#include "workspace/memory_notes.h"
#include "workspace/memory_vault_record.h"
#include "workspace/productivity.h"
#include "workspace/receipts.h"
#include "workspace/tool_capability_catalog.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

// The eleven workspace folders, in creation order.
inline constexpr const char* kWorkspaceFolders[] = {"registry", "agents", "projects", "vault",    "files",  "skills",
                                                    "memory",   "actions", "receipts", "artwork", "system"};

struct WorkspaceSnapshot {
    std::string root_path;
    std::vector<std::string> folders;
    AccountState account;
    ProviderState provider;
    MemoryVault memory_vault;
    std::vector<MemoryNote> memory_notes;
    std::vector<MemoryAgentLink> memory_links;
    std::vector<AgentSeat> agent_seats;
    std::vector<ToolCapability> tool_capabilities;
    std::vector<ToolExecutionReceipt> tool_execution_receipts;
    ProductivityState productivity;
    OmbrelSyncState ombrel_sync;
    std::vector<MachineRecord> machines;
    std::vector<AgentRecord> agents;
    std::vector<DashboardRecord> dashboards;
    std::vector<ProjectRecord> projects;
    std::vector<ActionTemplate> actions;
    std::vector<Receipt> receipts;
    // The operating system of the computer running ORVEL OS, which a machine on
    // "This Computer" takes as its OS when none is typed.
    std::string this_computer_os;
};

}  // namespace orvel
