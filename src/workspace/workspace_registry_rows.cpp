#include "workspace/workspace_registry_rows.h"

#include "core/column_types.h"
#include "workspace/memory_notes.h"

namespace orvel {

Result<std::vector<MachineRecord>> read_machine_rows(WorkspaceDatabase& db) {
    return db.query_all(
        R"(SELECT id, name, role, os, ssh_host, sudo_credential_id, sudo_access, tags_json, status, updated_at
           FROM machines ORDER BY name ASC)",
        [](const db::Statement& row) -> Result<MachineRecord> {
            using namespace account_columns;
            MachineRecord machine;
            machine.id = TRY(text(row, 0));
            machine.name = TRY(text(row, 1));
            machine.role = TRY(text(row, 2));
            machine.os = TRY(text(row, 3));
            machine.ssh_host = TRY(optional_text(row, 4));
            machine.sudo_credential_id = TRY(optional_text(row, 5));
            machine.sudo_access = TRY(integer(row, 6)) != 0;
            machine.tags = TRY(parse_text_list_json(TRY(text(row, 7)), "tags_json"));
            machine.status = TRY(text(row, 8));
            machine.updated_at = TRY(text(row, 9));
            return machine;
        });
}

Result<std::vector<AgentRecord>> read_agent_rows(WorkspaceDatabase& db, const std::optional<std::string>& account_ref) {
    // An agent that reached this desktop from another device through the companion
    // is that device's, and is not listed as one of this workspace's own.
    return db.query_all(
        R"(SELECT id, name, runtime, host_id, role, soul_path, working_directory, message_command, risk, status,
                  updated_at
           FROM agents
           WHERE NOT EXISTS (
               SELECT 1 FROM ombrel_continuity_contacts_agents c
               WHERE c.owner_account_ref = ?1 AND c.kind = 'agent' AND c.agent_id = agents.id
                 AND c.origin_device_id IS NOT NULL
                 AND c.origin_device_id <> (SELECT i.device_id FROM ombrel_installation_identity i
                                                WHERE i.id = 'default'))
           ORDER BY name ASC)",
        [](const db::Statement& row) -> Result<AgentRecord> {
            using namespace account_columns;
            AgentRecord agent;
            agent.id = TRY(text(row, 0));
            agent.name = TRY(text(row, 1));
            agent.runtime = TRY(text(row, 2));
            agent.host_id = TRY(optional_text(row, 3));
            agent.role = TRY(text(row, 4));
            agent.soul_path = TRY(optional_text(row, 5));
            agent.working_directory = TRY(optional_text(row, 6));
            agent.message_command = TRY(optional_text(row, 7));
            agent.risk = TRY(text(row, 8));
            agent.status = TRY(text(row, 9));
            agent.updated_at = TRY(text(row, 10));
            return agent;
        },
        account_ref);
}

std::vector<AgentSeat> built_in_agent_seats(const std::vector<std::string>& capability_ids,
                                            const std::string& updated_at) {
    auto policy = [&](std::string seat_id, std::string approval_mode) {
        return AgentToolPolicy{std::move(seat_id), capability_ids, std::move(approval_mode), "scoped",
                               "every_tool_call", updated_at};
    };
    AgentSeat quarn;
    quarn.id = "seat-quarn";
    quarn.name = "Quarn";
    quarn.kind = "built_in";
    quarn.runtime = "quarn";
    quarn.role = "assistant";
    quarn.description = "The built-in ORVEL agent.";
    quarn.agent_id = "quarn";
    quarn.status = "ready";
    quarn.user_configurable = true;
    quarn.tool_policy = policy(quarn.id, "ask_each_time");
    quarn.updated_at = updated_at;

    AgentSeat external;
    external.id = "seat-external-agent";
    external.name = "External Agent Seat";
    external.kind = "external";
    external.runtime = "external";
    external.role = "delegate";
    external.description = "A command-line agent started on this computer or a configured machine.";
    external.status = "available";
    external.user_configurable = true;
    external.tool_policy = policy(external.id, "approval_required");
    external.updated_at = updated_at;
    return {std::move(quarn), std::move(external)};
}

Result<std::vector<Receipt>> read_recent_receipts(WorkspaceDatabase& db) {
    return db.query_all(
        R"(SELECT id, timestamp, action, target, result, proof FROM receipts ORDER BY timestamp DESC LIMIT 50)",
        [](const db::Statement& row) -> Result<Receipt> {
            using namespace account_columns;
            return Receipt{TRY(text(row, 0)), TRY(text(row, 1)), TRY(text(row, 2)),
                           TRY(text(row, 3)), TRY(text(row, 4)), TRY(text(row, 5))};
        });
}

std::vector<ToolExecutionReceipt> collect_tool_execution_receipts(const std::vector<Receipt>& receipts) {
    std::vector<ToolExecutionReceipt> collected;
    for (const auto& receipt : receipts) {
        if (!receipt.action.starts_with("Preview Tool:") && receipt.action != "Update Agent Tool Policy") continue;
        collected.push_back(ToolExecutionReceipt{receipt, std::nullopt, std::nullopt, std::nullopt, true, true});
    }
    return collected;
}

Result<std::vector<MemoryAgentLink>> read_memory_agent_links(WorkspaceDatabase& db) {
    return db.query_all(
        R"(SELECT agent_id, enabled, access_mode, scopes_json, updated_at
           FROM memory_agent_links ORDER BY updated_at DESC)",
        [](const db::Statement& row) -> Result<MemoryAgentLink> {
            using namespace account_columns;
            MemoryAgentLink link;
            link.agent_id = TRY(text(row, 0));
            link.enabled = TRY(integer(row, 1)) != 0;
            link.access_mode = TRY(text(row, 2));
            link.scopes = TRY(parse_text_list_json(TRY(text(row, 3)), "scopes_json"));
            link.updated_at = TRY(text(row, 4));
            return link;
        });
}

}  // namespace orvel
