#include "agents/agent_tool_policy.h"

#include <algorithm>
#include <array>

#include "core/ids.h"

namespace orvel {

std::string normalize_tool_approval_mode(std::string_view mode) {
    static constexpr std::array<std::string_view, 4> kModes{"disabled", "auto_read", "ask_each_time",
                                                            "approval_required"};
    for (const auto known : kModes)
        if (mode == known) return std::string(known);
    return "approval_required";
}

std::string apply_agent_tool_policy(std::vector<AgentSeat>& seats, const std::string& seat_id,
                                    const std::string& mode, const std::vector<std::string>& allowed,
                                    const std::string& now) {
    std::string target = seat_id;
    for (auto& seat : seats) {
        if (seat.id != seat_id) continue;
        target = seat.name;
        seat.status = "ready";
        seat.tool_policy.approval_mode = mode;
        seat.tool_policy.allowed_capability_ids = allowed;
        seat.tool_policy.updated_at = now;
        seat.updated_at = now;
    }
    return target;
}

Result<std::pair<AgentSeat, ToolCapability>> find_tool_preview(const std::vector<AgentSeat>& seats,
                                                               const std::vector<ToolCapability>& capabilities,
                                                               const std::string& seat_id,
                                                               const std::string& capability_id) {
    const auto seat = std::find_if(seats.begin(), seats.end(), [&](const AgentSeat& s) { return s.id == seat_id; });
    if (seat == seats.end()) return fail("Unknown agent seat id: " + seat_id);
    const auto capability = std::find_if(capabilities.begin(), capabilities.end(),
                                         [&](const ToolCapability& c) { return c.id == capability_id; });
    if (capability == capabilities.end()) return fail("Unknown capability id: " + capability_id);
    if (!capability->enabled) return fail("Selected tool capability is disabled.");
    const auto& allowed = seat->tool_policy.allowed_capability_ids;
    if (std::find(allowed.begin(), allowed.end(), capability->id) == allowed.end())
        return fail("This agent seat is not allowed to use the selected capability.");
    return std::pair{*seat, *capability};
}

Receipt tool_policy_receipt(const std::string& target, const std::string& now) {
    return Receipt{new_prefixed_id("tool-receipt"), now, "Update Agent Tool Policy", target,
                   "policy updated in native preview contract",
                   "mode=native preview\nreal_execution=false\nreceipt_required=true\n"
                   "policy_scope=seat capability allowlist"};
}

Receipt tool_preview_receipt(const AgentSeat& seat, const ToolCapability& capability, const std::string& now) {
    return Receipt{new_prefixed_id("tool-receipt"), now, "Preview Tool: " + capability.name, seat.name,
                   "native preview receipt recorded",
                   "mode=native preview\nreal_execution=false\nseat=" + seat.id + "\ncapability=" + capability.id +
                       "\nrisk=" + capability.risk + "\napproval=" + seat.tool_policy.approval_mode};
}

std::vector<ToolExecutionReceipt> with_new_tool_entry(ToolExecutionReceipt entry,
                                                      const std::vector<ToolExecutionReceipt>& read_back) {
    std::vector<ToolExecutionReceipt> entries{std::move(entry)};
    for (const auto& older : read_back) {
        if (entries.size() >= 50) break;
        entries.push_back(older);
    }
    return entries;
}

}  // namespace orvel
