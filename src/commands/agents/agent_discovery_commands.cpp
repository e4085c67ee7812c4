#include "commands/agents/agent_discovery_commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/agent_system_probe.h"
#include "core/ids.h"
#include "core/time.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/receipts.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

enum class DiscoveryReceipt { agent_systems, dashboards };

Receipt discovery_receipt(DiscoveryReceipt kind, const MachineRecord& machine, const AgentSystemDiscovery& discovery) {
    Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Agentic System Discovery", machine.name,
                    discovery.status, discovery.proof};
    if (kind == DiscoveryReceipt::dashboards) {
        receipt.action = "Dashboard Discovery";
        const auto count = discovery.dashboards.size();
        receipt.result = discovery.status + "; " +
                         (count > 0 ? std::to_string(count) + " dashboard candidates found"
                                    : std::string("no dashboard candidates found"));
    }
    return receipt;
}

OrderedJson to_ordered_json(const AgentSystemDiscovery& discovery) {
    OrderedJson json = OrderedJson::object();
    json["machineId"] = discovery.machine_id;
    json["machineName"] = discovery.machine_name;
    json["status"] = discovery.status;
    json["systems"] = OrderedJson::array();
    for (const auto& system : discovery.systems) json["systems"].push_back(to_ordered_json(system));
    json["dashboards"] = OrderedJson::array();
    for (const auto& dashboard : discovery.dashboards) json["dashboards"].push_back(to_ordered_json(dashboard));
    json["proof"] = discovery.proof;
    json["timestamp"] = discovery.timestamp;
    return json;
}

Result<CommandValue> run_discovery(DiscoveryReceipt kind, const std::string& machine_id) {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto before = TRY(read_workspace_snapshot(db, root));
    const auto machine = std::find_if(before.machines.begin(), before.machines.end(),
                                      [&machine_id](const MachineRecord& record) { return record.id == machine_id; });
    if (machine == before.machines.end()) return fail("Unknown machine id: " + machine_id);
    const MachineRecord probed = *machine;
    const auto discovery = TRY(probe_agent_systems(probed));
    TRY(insert_receipt(db, discovery_receipt(kind, probed, discovery)));
    const auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    OrderedJson answer = OrderedJson::object();
    answer["state"] = to_ordered_json(snapshot);
    answer["discovery"] = to_ordered_json(discovery);
    return CommandValue(std::move(answer));
}

}  // namespace

Result<CommandValue> discover_agent_systems_command(const CommandContext&, DecodedParameters& parameters) {
    return run_discovery(DiscoveryReceipt::agent_systems, parameters.value(0).get<std::string>());
}

Result<CommandValue> discover_machine_dashboards_command(const CommandContext&, DecodedParameters& parameters) {
    return run_discovery(DiscoveryReceipt::dashboards, parameters.value(0).get<std::string>());
}

}  // namespace orvel
