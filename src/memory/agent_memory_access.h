#pragma once
// The access an agent has to the memory vault's notes, from its memory link.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace_snapshot.h"

namespace orvel {

struct AgentMemoryAccess {
    std::string access_mode;  // "operator", "private", "scoped" or the link's own mode
    std::vector<std::string> scopes;
};

// Without an agent id, or for an agent without a link, the operator's access.
// A disabled link grants nothing: it reads as "private", whatever its mode.
AgentMemoryAccess resolve_agent_memory_access(const std::vector<MemoryAgentLink>& links,
                                              const std::optional<std::string>& agent_id);

}  // namespace orvel
