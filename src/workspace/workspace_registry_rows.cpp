/*
 * Reads machines, agents, receipts and memory links out of the workspace database into records,
 * and builds the two fixed agent seats in memory. Each query is paired with a reader that takes
 * columns by position, so a SELECT list and its reader must change together. Read errors travel
 * back through Result, while list columns holding unusable JSON become empty lists. The tool
 * receipts are filtered from receipts already loaded, without another query.
 */
#include "workspace/workspace_registry_rows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/column_types.h"
#include "core/text.h"

namespace orvel {

// read_machine_row takes these columns by index, id at 0 to updated_at at 9, so a column added
// anywhere but at the end shifts its reads.
const std::string_view kListMachinesSql =
    "\n            SELECT id, name, role, os, ssh_host, sudo_credential_id,\n"
    "                   sudo_access, tags_json, status, updated_at\n"
    "            FROM machines\n"
    "            ORDER BY name ASC\n"
    "            ";

namespace {

// Adds a UTF-8 check to the plain column read, so a machine's text with broken bytes fails with
// its column index. The agent, receipt and link readers below call account_columns::text without
// this check.
Result<std::string> machine_text(const db::Statement& row, int column) {
    auto value = TRY(account_columns::text(row, column));
    if (!is_valid_utf8(value))
        return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", column));
    return value;
}

// NULL gives an empty optional and stays distinct from an empty string, which is returned as a
// value.
Result<std::optional<std::string>> machine_optional_text(const db::Statement& row, int column) {
    if (row.is_null(column)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(machine_text(row, column)));
}

// Anything but one array of strings is an empty list, never a failure of the row.
std::vector<std::string> lenient_string_list(std::string_view text) {
    // With exceptions off, a parse error gives a discarded value, which is not an array and so
    // falls to the empty list below.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_array()) return {};
    std::vector<std::string> tags;
    for (const auto& tag : value) {
        // One wrong element drops the whole list: ["a", 1] gives no tags, not "a" alone.
        if (!tag.is_string()) return {};
        tags.push_back(tag.get<std::string>());
    }
    return tags;
}

}  // namespace

// Tags and sudo access are read ahead of the other columns, so when several are bad the error is
// about one of these first. Tags that are not valid UTF-8 fail the row, whereas tags that are
// valid text but bad JSON only leave the list empty.
Result<MachineRecord> read_machine_row(const db::Statement& row) {
    const auto tags_json = TRY(machine_text(row, 7));
    const auto sudo_access = TRY(account_columns::integer(row, 6));
    MachineRecord machine;
    machine.tags = lenient_string_list(tags_json);
    machine.id = TRY(machine_text(row, 0));
    machine.name = TRY(machine_text(row, 1));
    machine.role = TRY(machine_text(row, 2));
    machine.os = TRY(machine_text(row, 3));
    machine.ssh_host = TRY(machine_optional_text(row, 4));
    machine.sudo_credential_id = TRY(machine_optional_text(row, 5));
    machine.status = TRY(machine_text(row, 8));
    machine.updated_at = TRY(machine_text(row, 9));
    // Only 1 grants access; 0, 2 or a negative number reads as false.
    machine.sudo_access = sudo_access == 1;
    return machine;
}

Result<std::vector<MachineRecord>> list_machines(WorkspaceDatabase& db) {
    return db.query_all(kListMachinesSql, read_machine_row);
}

// account_ref fills ?1, and an agent is hidden only when that account has a contact row for it
// with an origin device other than this installation's. SQL comparisons with NULL are never true,
// so a contact without an origin device hides nothing, and neither does a missing 'default'
// identity row: the agent stays listed.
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

// Only the Quarn seat allows the given capabilities; the external seat allows
// none until the user grants them.
std::vector<AgentSeat> built_in_agent_seats(const std::vector<std::string>& capability_ids,
                                            const std::string& updated_at) {
    AgentSeat quarn;
    quarn.id = "orvel-ai";
    quarn.name = "Quarn";
    quarn.kind = "builtin_orvel";
    quarn.runtime = "ORVEL";
    quarn.role = "Quarn operator";
    quarn.description = "Built-in Quarn seat for memory-grounded, approval-gated local work.";
    quarn.status = "needs_setup";
    quarn.user_configurable = false;
    // The policy copies quarn.id, so the id has to be set before this line.
    quarn.tool_policy = AgentToolPolicy{quarn.id, capability_ids, "auto_read", "scoped", "full_proof", updated_at};
    quarn.updated_at = updated_at;

    AgentSeat external;
    external.id = "external-agent";
    external.name = "External Agent Seat";
    external.kind = "external";
    external.runtime = "Custom";
    external.role = "Bring-your-own agent runtime";
    external.description = "User-selected external agent connected through the same policy and receipt contract.";
    external.status = "needs_setup";
    external.user_configurable = true;
    // The empty braces are the capability list: capability_ids is not used for this seat.
    external.tool_policy = AgentToolPolicy{external.id, {}, "approval_required", "private", "summary", updated_at};
    external.updated_at = updated_at;
    return {std::move(quarn), std::move(external)};
}

// Timestamps have whole seconds: of two receipts written within one second, the later written is
// the newer.
Result<std::vector<Receipt>> read_recent_receipts(WorkspaceDatabase& db) {
    return db.query_all(
        R"(SELECT id, timestamp, action, target, result, proof FROM receipts ORDER BY timestamp DESC, rowid DESC LIMIT 50)",
        [](const db::Statement& row) -> Result<Receipt> {
            using namespace account_columns;
            // The values fill Receipt by position, so the SELECT order has to match the order of
            // its fields.
            return Receipt{TRY(text(row, 0)), TRY(text(row, 1)), TRY(text(row, 2)),
                           TRY(text(row, 3)), TRY(text(row, 4)), TRY(text(row, 5))};
        });
}

// Keeps the order of the receipts given, so with newest-first input the limit keeps the newest
// matches. It sees only what the caller passes: from read_recent_receipts that is at most 50 rows,
// and matches older than those are not found.
std::vector<ToolExecutionReceipt> collect_tool_execution_receipts(const std::vector<Receipt>& receipts) {
    std::vector<ToolExecutionReceipt> collected;
    for (const auto& receipt : receipts) {
        if (collected.size() == kToolExecutionReceiptLimit) break;
        // Previews match by prefix, so "Preview Tool: x" is kept whatever follows the colon; the
        // policy update must match in full.
        if (!receipt.action.starts_with("Preview Tool:") && receipt.action != "Update Agent Tool Policy") continue;
        collected.push_back(ToolExecutionReceipt{receipt, std::nullopt, std::nullopt, std::nullopt, true, true});
    }
    return collected;
}

// Links come most recently updated first; rows with equal updated_at have no set order between
// them.
Result<std::vector<MemoryAgentLink>> read_memory_agent_links(WorkspaceDatabase& db) {
    return db.query_all(
        R"(SELECT agent_id, enabled, access_mode, scopes_json, updated_at
           FROM memory_agent_links ORDER BY updated_at DESC)",
        [](const db::Statement& row) -> Result<MemoryAgentLink> {
            using namespace account_columns;
            MemoryAgentLink link;
            link.agent_id = TRY(text(row, 0));
            link.enabled = TRY(integer(row, 1)) == 1;
            link.access_mode = TRY(text(row, 2));
            // Scopes that do not parse as an array of strings leave the link in the result with no
            // scopes, instead of failing the read.
            link.scopes = lenient_string_list(TRY(text(row, 3)));
            link.updated_at = TRY(text(row, 4));
            return link;
        });
}

}  // namespace orvel
