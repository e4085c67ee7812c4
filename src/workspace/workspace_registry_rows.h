#pragma once
// Readers of the registry rows the workspace snapshot shows: machines, agents,
// the built-in agent seats, receipts and tool receipts.
#include <string>
#include <vector>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Every machine, by name.
Result<std::vector<MachineRecord>> read_machine_rows(WorkspaceDatabase& db);
// Every agent, by name.
Result<std::vector<AgentRecord>> read_agent_rows(WorkspaceDatabase& db);
// The built-in Quarn seat and the "External Agent Seat", their tool policies
// allowing the given capability ids.
std::vector<AgentSeat> built_in_agent_seats(const std::vector<std::string>& capability_ids,
                                            const std::string& updated_at);
// The 50 newest receipts, newest first.
Result<std::vector<Receipt>> read_recent_receipts(WorkspaceDatabase& db);
// The receipts of agent tool previews and tool-policy changes, in order.
std::vector<ToolExecutionReceipt> collect_tool_execution_receipts(const std::vector<Receipt>& receipts);
// Rows of memory_agent_links, most recently updated first.
Result<std::vector<MemoryAgentLink>> read_memory_agent_links(WorkspaceDatabase& db);

}  // namespace orvel
