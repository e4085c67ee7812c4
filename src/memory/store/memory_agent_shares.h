#pragma once
// The owner's sharing policy per agent: a switch, scopes, and a revision every
// change must name. Agents reach records only through an enabled policy.
#include <optional>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_principals.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

using MemoryAgentShare = MemoryAgentSharePolicy;

Result<std::optional<MemoryAgentShare>> load_memory_agent_share(db::Connection& connection, std::string_view agent_id);

// One change by the owner against the revision it read; recorded by a
// "memory.policy.update" receipt. Returns the policy as stored.
Result<MemoryAgentShare> update_memory_agent_share(db::Connection& connection, std::string_view agent_id,
                                                   const std::optional<MemoryPrincipal>& principal,
                                                   const MemoryPolicyMutationRequest& request,
                                                   std::string_view updated_at);

// The authenticated agent's policy, refused when missing or disabled.
Result<MemoryAgentShare> require_enabled_agent_share(db::Connection& connection,
                                                     const std::optional<MemoryPrincipal>& principal);

inline bool memory_record_visible_to_share(const MemoryAgentShare& share, const MemoryRecord& record) {
    return is_record_shared_with_agent(share, record);
}

}  // namespace orvel
