#pragma once
// JSON forms of the workspace snapshot and its records: members in declared
// order, camelCase keys, absent optional values as null, empty lists as [].
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

using OrderedJson = nlohmann::ordered_json;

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
