#pragma once
// The fixed list of tools an agent seat may be allowed to use. Built in code
// each time; nothing of it is stored.
#include <string>
#include <vector>

namespace orvel {

struct ToolCapability {
    std::string id;  // dotted, area first and verb last
    std::string name;
    std::string description;
    std::string category;
    std::string risk;              // "read" or "write"
    std::string default_approval;  // "auto_read", "ask_each_time" or "approval_required"
    bool requires_receipt = true;
    bool enabled = true;

    bool operator==(const ToolCapability&) const = default;
};

std::vector<ToolCapability> build_tool_capability_catalog();

}  // namespace orvel
