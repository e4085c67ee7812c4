#include "commands/agents/machine_commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/local_network_scan.h"
#include "agents/machine_saving.h"
#include "agents/machine_status_check.h"
#include "commands/blocking_operation.h"
#include "commands/command_runtime.h"
#include "commands/snapshot_value.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "core/ssh_config_text.h"
#include "core/time.h"
#include "platform/shell/command_shell.h"
#include "session/workspace_bootstrap.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/receipts.h"
#include "workspace/workspace_paths.h"
#include "workspace/workspace_ready.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

namespace {

struct Workspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
};

Result<Workspace> open_workspace() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    return Workspace{std::move(root), std::move(db)};
}

Result<WorkspaceSnapshot> publish_snapshot(Workspace& workspace) {
    auto snapshot = TRY(read_workspace_snapshot(workspace.db, workspace.root));
    TRY(write_workspace_snapshot(workspace.root, snapshot));
    return snapshot;
}

Result<WorkspaceSnapshot> save_machine(const MachineInput& input) {
    auto workspace = TRY(open_workspace());
    TRY(save_machine_row(workspace.db, input, now_rfc3339_utc()));
    return publish_snapshot(workspace);
}

Result<WorkspaceSnapshot> run_status_check(const std::string& machine_id) {
    auto workspace = TRY(open_workspace());
    const auto before = TRY(read_workspace_snapshot(workspace.db, workspace.root));
    const auto machine = std::find_if(before.machines.begin(), before.machines.end(),
                                      [&machine_id](const MachineRecord& record) { return record.id == machine_id; });
    if (machine == before.machines.end()) return fail("Unknown machine id: " + machine_id);
    const auto outcome = probe_machine_status(*machine);
    TRY(record_machine_status(workspace.db, *machine, outcome, now_rfc3339_utc()));
    return publish_snapshot(workspace);
}

nlohmann::ordered_json to_ordered_json(const LocalNetworkScan& scan) {
    nlohmann::ordered_json json;
    json["scanId"] = scan.scan_id;
    json["localAddress"] = scan.local_address;
    json["subnet"] = scan.subnet;
    json["status"] = scan.status;
    json["scannedHosts"] = scan.scanned_hosts;
    json["totalHosts"] = scan.total_hosts;
    json["candidates"] = nlohmann::ordered_json::array();
    for (const auto& candidate : scan.candidates) json["candidates"].push_back(to_ordered_json(candidate));
    json["proof"] = scan.proof;
    json["timestamp"] = scan.timestamp;
    return json;
}

Status record_network_scan_receipt(Workspace& workspace, const LocalNetworkScan& scan) {
    TRY(insert_receipt(workspace.db, Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Local Network Discovery",
                                             scan.subnet.empty() ? "active LAN" : scan.subnet,
                                             scan.status + "; " + std::to_string(scan.candidates.size()) +
                                                 " candidates",
                                             scan.proof}));
    TRY(publish_snapshot(workspace));
    return {};
}

// The machines table alone, on the kept connection: no snapshot is read or written.
Result<nlohmann::ordered_json> read_saved_machines(const std::optional<std::string>& since) {
    if (!workspace_ready.load()) return fail(std::string(kAccountCommandsDisabled));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(take_workspace_db(root));
    const auto machines = TRY(list_machines(db));
    auto listed = nlohmann::ordered_json::array();
    for (const auto& machine : machines) listed.push_back(to_ordered_json(machine));
    const auto text = listed.dump();
    nlohmann::ordered_json answer;
    answer["revision"] = sha256_hex(text).substr(0, 32);
    answer["machines"] = since && *since == answer["revision"].get<std::string>() ? nlohmann::ordered_json()
                                                                                     : std::move(listed);
    return answer;
}

}  // namespace

Result<CommandValue> read_saved_machines_command(const CommandContext&, DecodedParameters& parameters) {
    std::optional<std::string> since;
    if (!parameters.value(0).is_null()) since = parameters.value(0).get<std::string>();
    return CommandValue(TRY(read_saved_machines(since)));
}

Result<CommandValue> save_machine_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(save_machine(parameters.record<MachineInput>(0)));
}

Result<CommandValue> run_status_check_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(run_status_check(parameters.value(0).get<std::string>()));
}

// The whole scan runs on the blocking pool, its probing and its naming each in turn
// there, and the call is answered once it ended: no task thread waits for it.
Result<CommandValue> scan_local_network_command(const CommandContext& context, DecodedParameters& parameters) {
    auto& events = parameters.shell(0).events();
    auto& runtime = context.services.runtime;
    auto scan_id = parameters.value(1).get<std::string>();
    return run_body_on_blocking_pool(
        context,
        [&events, &runtime, scan_id]() -> Result<CommandValue> {
            auto workspace = TRY(open_workspace());
            const auto root = workspace.root;
            LanScanRequest request{
                .scan_id = scan_id,
                .timestamp = now_rfc3339_utc(),
                .seams = system_lan_scan_seams(),
                .emit = [&events](std::string_view event, std::string payload) { events.emit(event, std::move(payload)); },
                .run_blocking = [&runtime](std::function<void()> job) { return runtime.run_blocking(std::move(job)); },
                .known_ssh_targets =
                    [&root] {
                        std::vector<std::string> targets;
                        auto db = open_workspace_db(root);
                        if (!db) return targets;
                        const auto snapshot = read_workspace_snapshot(*db, root);
                        if (!snapshot) return targets;
                        for (const auto& machine : snapshot->machines)
                            if (machine.ssh_host) targets.push_back(*machine.ssh_host);
                        return targets;
                    },
                .ssh_config_text = read_ssh_config_text(),
            };
            const auto scan = TRY(scan_local_network(request));
            TRY(record_network_scan_receipt(workspace, scan));
            return CommandValue(to_ordered_json(scan));
        });
}

Result<CommandValue> cancel_local_network_scan_command(const CommandContext&, DecodedParameters& parameters) {
    auto workspace = TRY(open_workspace());
    const auto id = normalize_network_scan_id(parameters.value(0).get<std::string>());
    const bool found = LocalNetworkScanRegistry::process().cancel(id);
    TRY(insert_receipt(workspace.db,
                       Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Cancel Network Scan", id,
                               found ? "cancellation requested" : "scan already finished",
                               "mode=local /24 TCP discovery cancellation\nsudo=false\npassword_used=false\nscan_id=" +
                                   id + "\ncancellation_requested=" + (found ? "true" : "false")}));
    TRY(publish_snapshot(workspace));
    nlohmann::ordered_json answer;
    answer["ok"] = true;
    answer["scanId"] = id;
    answer["cancelled"] = found;
    return CommandValue(std::move(answer));
}

}  // namespace orvel
