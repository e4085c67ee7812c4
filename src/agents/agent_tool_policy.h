#pragma once
// The seats' tool policies under the native preview contract: nothing runs,
// every policy change and every allowed preview leaves a receipt.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "workspace/receipts.h"
#include "workspace/tool_capability_catalog.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

// "disabled", "auto_read", "ask_each_time" or "approval_required" exactly;
// anything else is "approval_required".
std::string normalize_tool_approval_mode(std::string_view mode);

// Sets the policy of every seat with that id (status "ready", stamped `now`)
// and returns the receipt's target: the seat's name, or the id when none matched.
std::string apply_agent_tool_policy(std::vector<AgentSeat>& seats, const std::string& seat_id,
                                    const std::string& mode, const std::vector<std::string>& allowed,
                                    const std::string& now);

// The seat and the capability of a preview, or why the seat may not use it.
Result<std::pair<AgentSeat, ToolCapability>> find_tool_preview(const std::vector<AgentSeat>& seats,
                                                               const std::vector<ToolCapability>& capabilities,
                                                               const std::string& seat_id,
                                                               const std::string& capability_id);

// The two receipts and the entries that show them at the head of the snapshot's view.
Receipt tool_policy_receipt(const std::string& target, const std::string& now);
Receipt tool_preview_receipt(const AgentSeat& seat, const ToolCapability& capability, const std::string& now);

// The new entry first, then the entries read back, at most 50 in all.
std::vector<ToolExecutionReceipt> with_new_tool_entry(ToolExecutionReceipt entry,
                                                      const std::vector<ToolExecutionReceipt>& read_back);

}  // namespace orvel
