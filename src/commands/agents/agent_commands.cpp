#include "commands/agents/agent_commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/agent_file_answer.h"
#include "agents/agent_files.h"
#include "agents/agent_memory_access.h"
#include "agents/agent_message_command.h"
#include "agents/agent_tool_policy.h"
#include "agents/agent_row_upsert.h"
#include "agents/command_runners.h"
#include "agents/machine_sudo_password.h"
#include "commands/snapshot_value.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/memory_context_manifest.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "teams/teams_state_access.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// The shape every agent command shares: the workspace made ready, then its database.
Result<std::pair<std::filesystem::path, WorkspaceDatabase>> open_ready_workspace() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    return std::pair{std::move(root), std::move(db)};
}

Result<WorkspaceSnapshot> published_snapshot(WorkspaceDatabase& db, const std::filesystem::path& root) {
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

Result<WorkspaceSnapshot> save_agent(const AgentInput& input) {
    auto [root, db] = TRY(open_ready_workspace());
    TRY(upsert_agent_row(db, input, now_rfc3339_utc()));
    return published_snapshot(db, root);
}

Result<WorkspaceSnapshot> set_agent_memory_access(const std::string& agent_id, const std::string& access_mode,
                                                  const std::vector<std::string>& scopes) {
    auto [root, db] = TRY(open_ready_workspace());
    const auto before = TRY(read_workspace_snapshot(db, root));
    const auto agent = std::find_if(before.agents.begin(), before.agents.end(),
                                    [&agent_id](const AgentRecord& record) { return record.id == agent_id; });
    if (agent == before.agents.end()) return fail("Unknown agent id: " + agent_id);
    const auto mode = normalize_memory_access_mode(access_mode);
    TRY(upsert_memory_agent_link(db, agent_id, mode, scopes, now_rfc3339_utc()));
    TRY(insert_receipt(db, memory_access_receipt(agent->name, mode, now_rfc3339_utc())));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_memory_context_manifest(root, snapshot));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

Result<AgentRecord> find_agent(const WorkspaceSnapshot& snapshot, const std::string& agent_id) {
    for (const auto& agent : snapshot.agents)
        if (agent.id == agent_id) return agent;
    return fail("Unknown agent id: " + agent_id);
}

// The soul commands use the stored path exactly as stored.
Result<std::string> soul_path_of(const AgentRecord& agent) {
    if (!agent.soul_path || trim_unicode_whitespace(*agent.soul_path).empty())
        return fail("This agent does not have a default file path configured.");
    return *agent.soul_path;
}

Result<AgentFileAnswer> read_agent_file_at(const std::string& agent_id, const std::optional<std::string>& asked_path,
                                           bool keep_whitespace) {
    auto [root, db] = TRY(open_ready_workspace());
    const auto snapshot = TRY(read_workspace_snapshot(db, root));
    const auto agent = TRY(find_agent(snapshot, agent_id));
    std::string path;
    if (asked_path) {
        path = std::string(trim_unicode_whitespace(*asked_path));
        if (path.empty()) return fail("Choose a file path to load.");
    } else {
        path = TRY(soul_path_of(agent));
    }
    if (const auto target = agent_file_ssh_target(snapshot.machines, agent)) {
        const auto command = "cat -- " + quote_posix_shell_argument(path);
        const auto output = TRY(keep_whitespace ? run_ssh_command_bytes(*target, command)
                                                : run_ssh_command(*target, command));
        if (!output.success) return fail("Unable to read remote file: " + output.standard_error);
        return AgentFileAnswer{output.standard_output, path, *target};
    }
    return AgentFileAnswer{TRY(read_local_agent_file(path)), path, "local filesystem"};
}

Result<WorkspaceSnapshot> save_agent_file_at(const std::string& agent_id, const std::optional<std::string>& asked_path,
                                             const std::string& content) {
    auto [root, db] = TRY(open_ready_workspace());
    const auto before = TRY(read_workspace_snapshot(db, root));
    const auto agent = TRY(find_agent(before, agent_id));
    const bool soul = !asked_path;
    std::string path;
    if (asked_path) {
        path = std::string(trim_unicode_whitespace(*asked_path));
        if (path.empty()) return fail("Choose a file path to save.");
    } else {
        path = TRY(soul_path_of(agent));
    }
    const std::string sudo_line = soul ? "" : "\nsudo=false";
    Receipt receipt{new_prefixed_id("receipt"), "", "Save Agent File", agent.name, "success", ""};
    if (const auto target = agent_file_ssh_target(before.machines, agent)) {
        const auto output =
            TRY(run_ssh_command_with_input(*target, "cat > " + quote_posix_shell_argument(path), content));
        // A write that failed there is recorded, not an error of the command.
        receipt.result = output.success ? "success" : "failed";
        receipt.proof = "target=" + *target + "\npath=" + path + "\nmode=remote file write" + sudo_line +
                        "\nstdout=" + output.standard_output + "\nstderr=" + output.standard_error;
    } else {
        TRY(write_local_agent_file(path, content));
        receipt.proof = "path=" + path + "\nmode=local file write" + sudo_line;
    }
    receipt.timestamp = now_rfc3339_utc();
    TRY(insert_receipt(db, receipt));
    return published_snapshot(db, root);
}

Status require_host_dispatch_acknowledgement(const std::optional<std::string>& ssh_target) {
    if (TRY(is_host_dispatch_acknowledged(set_up_workspace, ssh_target))) return {};
    return fail(host_acknowledgement_message(ssh_target));
}

Result<WorkspaceSnapshot> send_agent_message(const std::string& agent_id, const std::string& message, bool allow_sudo) {
    auto [root, db] = TRY(open_ready_workspace());
    const auto before = TRY(read_workspace_snapshot(db, root));
    const auto agent = TRY(find_agent(before, agent_id));
    if (!agent.message_command || trim_unicode_whitespace(*agent.message_command).empty())
        return fail("This agent does not have a message command configured.");
    const auto command = build_agent_message_command(*agent.message_command, message);
    std::optional<std::string> working_folder;
    if (agent.working_directory && !trim_unicode_whitespace(*agent.working_directory).empty())
        working_folder = agent.working_directory;
    const auto machine = find_agent_machine(before.machines, agent);
    const auto target = agent_file_ssh_target(before.machines, agent);
    if (!target && allow_sudo)
        return fail(machine ? "Sudo vault access is only implemented for SSH-backed machines."
                            : "Sudo vault access requires the agent to be attached to a machine.");
    TRY(require_host_dispatch_acknowledgement(target));

    SshCommandOutput output;
    std::string proof;
    if (target) {
        const auto remote = remote_agent_command(working_folder, command);
        if (allow_sudo) {
            const auto password = TRY(load_machine_sudo_password(*machine));
            output = TRY(run_ssh_sudo_command(*target, sudo_agent_command(remote), password + "\n"));
        } else {
            output = TRY(run_ssh_command(*target, remote));
        }
        proof = "target=" + *target + "\nmode=" +
                (allow_sudo ? "remote runtime command with sudo" : "remote runtime command") + "\n";
    } else {
        output = TRY(run_local_shell_command(working_folder, command));
        proof = "mode=local runtime command\n";
    }
    proof += "stdout=" + output.standard_output + "\nstderr=" + output.standard_error;
    TRY(insert_receipt(db, Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Send Agent Message", agent.name,
                                   output.success ? "success" : "failed", proof}));
    return published_snapshot(db, root);
}

// The receipt lists brought up to date, the new entry first, then published.
Result<WorkspaceSnapshot> publish_with_tool_entry(WorkspaceDatabase& db, const std::filesystem::path& root,
                                                  WorkspaceSnapshot snapshot, ToolExecutionReceipt entry) {
    snapshot.receipts = TRY(read_recent_receipts(db));
    snapshot.tool_execution_receipts =
        with_new_tool_entry(std::move(entry), collect_tool_execution_receipts(snapshot.receipts));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

Result<WorkspaceSnapshot> save_agent_tool_policy(const std::string& seat_id, const std::string& approval_mode,
                                                 const std::vector<std::string>& allowed) {
    auto [root, db] = TRY(open_ready_workspace());
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    const auto now = now_rfc3339_utc();
    const auto mode = normalize_tool_approval_mode(approval_mode);
    const auto target = apply_agent_tool_policy(snapshot.agent_seats, seat_id, mode, allowed, now);
    const auto receipt = tool_policy_receipt(target, now);
    TRY(insert_receipt(db, receipt));
    return publish_with_tool_entry(db, root, std::move(snapshot),
                                   ToolExecutionReceipt{receipt, seat_id, "policy.update", mode, true, true});
}

Result<WorkspaceSnapshot> run_agent_tool_preview(const std::string& seat_id, const std::string& capability_id) {
    auto [root, db] = TRY(open_ready_workspace());
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    const auto [seat, capability] =
        TRY(find_tool_preview(snapshot.agent_seats, snapshot.tool_capabilities, seat_id, capability_id));
    const auto receipt = tool_preview_receipt(seat, capability, now_rfc3339_utc());
    TRY(insert_receipt(db, receipt));
    return publish_with_tool_entry(
        db, root, std::move(snapshot),
        ToolExecutionReceipt{receipt, seat.id, capability.id, seat.tool_policy.approval_mode, true, true});
}

}  // namespace

Result<CommandValue> save_agent_tool_policy_command(const CommandContext&, DecodedParameters& parameters) {
    std::vector<std::string> allowed;
    if (!parameters.value(2).is_null()) allowed = parameters.value(2).get<std::vector<std::string>>();
    return snapshot_value(save_agent_tool_policy(parameters.value(0).get<std::string>(),
                                                 parameters.value(1).get<std::string>(), allowed));
}

Result<CommandValue> run_agent_tool_preview_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(
        run_agent_tool_preview(parameters.value(0).get<std::string>(), parameters.value(1).get<std::string>()));
}

Result<CommandValue> send_agent_message_command(const CommandContext&, DecodedParameters& parameters) {
    const bool allow_sudo = parameters.value(2).is_boolean() && parameters.value(2).get<bool>();
    return snapshot_value(send_agent_message(parameters.value(0).get<std::string>(),
                                             parameters.value(1).get<std::string>(), allow_sudo));
}

Result<CommandValue> read_agent_file_command(const CommandContext&, DecodedParameters& parameters) {
    const auto answer = TRY(read_agent_file_at(parameters.value(0).get<std::string>(),
                                               parameters.value(1).get<std::string>(), true));
    return CommandValue::json_text(AgentFileAnswer_write_json(answer));
}

Result<CommandValue> read_agent_soul_command(const CommandContext&, DecodedParameters& parameters) {
    const auto answer = TRY(read_agent_file_at(parameters.value(0).get<std::string>(), std::nullopt, false));
    return CommandValue::json_text(AgentFileAnswer_write_json(answer));
}

Result<CommandValue> save_agent_file_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(save_agent_file_at(parameters.value(0).get<std::string>(),
                                             parameters.value(1).get<std::string>(),
                                             parameters.value(2).get<std::string>()));
}

Result<CommandValue> save_agent_soul_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(save_agent_file_at(parameters.value(0).get<std::string>(), std::nullopt,
                                             parameters.value(1).get<std::string>()));
}

Result<CommandValue> save_agent_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(save_agent(parameters.record<AgentInput>(0)));
}

Result<CommandValue> set_agent_memory_access_command(const CommandContext&, DecodedParameters& parameters) {
    std::vector<std::string> scopes;
    if (!parameters.value(2).is_null()) scopes = parameters.value(2).get<std::vector<std::string>>();
    return snapshot_value(set_agent_memory_access(parameters.value(0).get<std::string>(),
                                                  parameters.value(1).get<std::string>(), scopes));
}

}  // namespace orvel
