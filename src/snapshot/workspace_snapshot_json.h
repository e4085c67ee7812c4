#pragma once
// JSON forms of the workspace snapshot and its records: members in declared
// order, camelCase keys, absent optional values as null, empty lists as [].
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/discovery_output_parser.h"
#include "agents/lan_host_names.h"
#include "core/result.h"
#include "ombrel/sync/ombrel_sync_readiness.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

using OrderedJson = nlohmann::ordered_json;

// Records that command results carry beside the snapshot; their producers
// (agent-system discovery, the network scan, the Pellion binding, sync now)
// fill them, these writers only encode them.
struct PellionConversationBinding {
    std::string binding_id;
    std::string conversation_id;
    std::string session_id;
};

struct OmbrelSyncNowResult {
    bool paired = false;
    bool attempted = false;
    bool peer_acknowledged = false;
    std::string message;
    std::string completed_at;
    OmbrelSyncReadiness summary;
};

OrderedJson to_ordered_json(const Receipt& receipt);
OrderedJson to_ordered_json(const ActionTemplate& action);
OrderedJson to_ordered_json(const ProjectRecord& project);
OrderedJson to_ordered_json(const DashboardRecord& dashboard);
OrderedJson to_ordered_json(const MemoryVault& vault);
OrderedJson to_ordered_json(const MemoryNote& note);
OrderedJson to_ordered_json(const MemoryAgentLink& link);
OrderedJson to_ordered_json(const AgentToolPolicy& policy);
OrderedJson to_ordered_json(const AgentSeat& seat);
OrderedJson to_ordered_json(const ToolCapability& capability);
OrderedJson to_ordered_json(const ToolExecutionReceipt& receipt);
OrderedJson to_ordered_json(const ProductivityState& productivity);
OrderedJson to_ordered_json(const MachineRecord& machine);
OrderedJson to_ordered_json(const AgentRecord& agent);
OrderedJson to_ordered_json(const AccountState& account);
OrderedJson to_ordered_json(const ProviderState& provider);
OrderedJson to_ordered_json(const OmbrelSyncState& sync);
OrderedJson to_ordered_json(const WorkspaceSnapshot& snapshot);
OrderedJson to_ordered_json(const DiscoveredAgent& agent);
OrderedJson to_ordered_json(const DiscoveredAgentSystem& system);
OrderedJson to_ordered_json(const LanScanCandidate& candidate);
OrderedJson to_ordered_json(const PellionConversationBinding& binding);
OrderedJson to_ordered_json(const OmbrelSyncNowResult& result);

template <class T>
OrderedJson to_ordered_json(const std::vector<T>& items) {
    OrderedJson array = OrderedJson::array();
    for (const auto& item : items) array.push_back(to_ordered_json(item));
    return array;
}

// Compact JSON (no spaces or line breaks): the result of the commands that
// answer with a bare snapshot.
Result<std::string> serialize_workspace_snapshot_json(const WorkspaceSnapshot& snapshot);

}  // namespace orvel
