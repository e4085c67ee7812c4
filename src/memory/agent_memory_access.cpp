/*
 * Looks the agent up by id and lets the first matching link decide. Scopes are handed on only from
 * an enabled link; the other results carry an empty list.
 */
#include "memory/agent_memory_access.h"

#include <algorithm>

namespace orvel {

AgentMemoryAccess resolve_agent_memory_access(const std::vector<MemoryAgentLink>& links,
                                              const std::optional<std::string>& agent_id) {
    if (!agent_id) return AgentMemoryAccess{"operator", {}};
    const auto link = std::ranges::find(links, *agent_id, &MemoryAgentLink::agent_id);
    if (link == links.end()) return AgentMemoryAccess{"operator", {}};
    if (!link->enabled) return AgentMemoryAccess{"private", {}};
    return AgentMemoryAccess{link->access_mode, link->scopes};
}

}  // namespace orvel
