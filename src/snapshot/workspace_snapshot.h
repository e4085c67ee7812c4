#pragma once
// The whole workspace state as the front end sees it. Built from the main
// database by read_workspace_snapshot; the database stays the source of truth.
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "ombrel/ombrel_sync_state.h"
#include "providers/provider_state.h"
#include "snapshot/project_records.h"
#include "workspace/action_templates.h"
#include "workspace/dashboard_records.h"
#include "workspace/memory_notes.h"
#include "workspace/memory_vault_record.h"
#include "workspace/productivity.h"
#include "workspace/receipts.h"
#include "workspace/tool_capability_catalog.h"

namespace orvel {

struct MemoryAgentLink {
    std::string agent_id;
    bool enabled = false;
    std::string access_mode;
    std::vector<std::string> scopes;
    std::string updated_at;
    bool operator==(const MemoryAgentLink&) const = default;
};

struct AgentToolPolicy {
    std::string seat_id;
    std::vector<std::string> allowed_capability_ids;
    std::string approval_mode;
    std::string memory_access;
    std::string receipt_scope;
    std::string updated_at;
    bool operator==(const AgentToolPolicy&) const = default;
};

struct AgentSeat {
    std::string id;
    std::string name;
    std::string kind;
    std::string runtime;
    std::string role;
    std::string description;
    std::optional<std::string> host_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> model_provider;
    std::optional<std::string> model_id;
    std::string status;
    bool user_configurable = false;
    AgentToolPolicy tool_policy;
    std::string updated_at;
    bool operator==(const AgentSeat&) const = default;
};

struct ToolExecutionReceipt {
    Receipt receipt;  // its six members come first
    std::optional<std::string> seat_id;
    std::optional<std::string> capability_id;
    std::optional<std::string> approval_mode;
    std::optional<bool> user_approved;
    std::optional<bool> simulated;
    bool operator==(const ToolExecutionReceipt&) const = default;
};

struct MachineRecord {
    std::string id;
    std::string name;
    std::string role;
    std::string os;
    std::optional<std::string> ssh_host;
    std::optional<std::string> sudo_credential_id;
    bool sudo_access = false;
    std::vector<std::string> tags;
    std::string status;
    std::string updated_at;
    bool operator==(const MachineRecord&) const = default;
};

struct AgentRecord {
    std::string id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;
    std::string role;
    std::optional<std::string> soul_path;
    std::optional<std::string> working_directory;
    std::optional<std::string> message_command;
    std::string risk;
    std::string status;
    std::string updated_at;
    bool operator==(const AgentRecord&) const = default;
};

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
};

}  // namespace orvel
