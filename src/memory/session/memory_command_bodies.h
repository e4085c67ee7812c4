#pragma once
// The bodies of the memory commands: each passes the command gate and calls one
// operation of the memory store on the active session, returning its outcome
// unchanged. Times are taken before the gate.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "memory/memory_command_state.h"
#include "memory/node/memory_node_graph.h"
#include "memory/node/memory_record_search.h"
#include "memory/store/memory_agent_shares.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_continuity_event.h"
#include "memory/store/memory_injection_trace.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

Result<std::vector<MemoryRecord>> read_memory_records(MemoryCommandState& state, bool include_tombstones);
Result<MemoryWriteOutcome> write_memory_record(MemoryCommandState& state, MemoryRecordMutation mutation);
Result<CognitionRunOutcome> run_memory_cognition(MemoryCommandState& state, std::uint64_t limit);
Result<std::vector<MemoryConflict>> read_memory_conflicts(MemoryCommandState& state);
// Share changes act as the owner, always for the built-in agent.
Result<MemoryAgentShare> set_memory_agent_share(MemoryCommandState& state, MemoryPolicyMutationRequest request);
Result<std::optional<MemoryAgentShare>> read_memory_agent_share(MemoryCommandState& state);
// Cognition jobs are enqueued and run as the agent.
Result<CognitionJob> enqueue_memory_cognition(MemoryCommandState& state, CognitionJobRequest request);
Result<MemorySensitiveFields> read_sensitive_memory_fields(MemoryCommandState& state, std::string_view memory_id);
Result<std::optional<MemoryInjectionTrace>> read_memory_injection_trace(MemoryCommandState& state);
Result<std::vector<MemoryContinuityEvent>> read_memory_continuity_events(MemoryCommandState& state);
Result<MemoryNodeGraphView> read_memory_node_graph(MemoryCommandState& state);
Result<MemoryQueryPage> query_memory_records(MemoryCommandState& state, const MemoryQuery& query);

// The user's suppress or restore of a profile fact key, then the refreshed graph.
struct NodeFactGovernanceRequest {
    std::string key;
    std::string reason;
    std::optional<std::string> agent_id;
    std::optional<std::string> conversation_id;
};
Result<MemoryNodeGraphView> set_memory_profile_fact_suppression(MemoryCommandState& state,
                                                                NodeFactGovernanceRequest request, bool suppressed);

}  // namespace orvel
