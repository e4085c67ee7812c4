#pragma once
// The registry rows the workspace snapshot shows, and their readers: machines,
// agents, the built-in agent seats, receipts, tool receipts and memory links.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "workspace/receipts.h"
#include "workspace/workspace_db.h"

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

// The one query of the machine list: every row, by name in byte order.
extern const std::string_view kListMachinesSql;
// The first column it cannot read fails the row: tags_json, sudo_access, then the
// others in order. Tags that are not one array of strings read as none.
Result<MachineRecord> read_machine_row(const db::Statement& row);
// One unreadable row fails the whole list.
Result<std::vector<MachineRecord>> list_machines(WorkspaceDatabase& db);
// Every agent of this workspace, by name: not those the signed-in account's
// companion brought from another device.
Result<std::vector<AgentRecord>> read_agent_rows(WorkspaceDatabase& db, const std::optional<std::string>& account_ref);
// The built-in Quarn seat and the "External Agent Seat", their tool policies
// allowing the given capability ids.
std::vector<AgentSeat> built_in_agent_seats(const std::vector<std::string>& capability_ids,
                                            const std::string& updated_at);
// The 50 newest receipts, newest first.
Result<std::vector<Receipt>> read_recent_receipts(WorkspaceDatabase& db);
// The receipts of agent tool previews and tool-policy changes, in order, at most
// the first kToolExecutionReceiptLimit of them.
inline constexpr std::size_t kToolExecutionReceiptLimit = 50;
std::vector<ToolExecutionReceipt> collect_tool_execution_receipts(const std::vector<Receipt>& receipts);
// Rows of memory_agent_links, most recently updated first.
Result<std::vector<MemoryAgentLink>> read_memory_agent_links(WorkspaceDatabase& db);

}  // namespace orvel
