/*
 * Builds one filled WorkspaceSnapshot whose only input is the account message. Records are written
 * out by hand with constant ids and times, while folders, agent seats, tool capabilities and sync
 * defaults come from the program's own tables and builders. The snapshot tests compare its output
 * with stored golden texts, so a changed value here, or in those builders, means new goldens.
 */
#pragma once
// A fixed workspace snapshot covering every record kind: null members, empty
// lists, non-ASCII and characters JSON must escape.
#include <string>

#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel::testing {

// Calls with "Old." and "New." give snapshots that differ in account.message, which lets a test
// tell from a file's text which write produced it.
inline WorkspaceSnapshot fixed_workspace_snapshot(const std::string& account_message = "Signed in as Ada.") {
    // with_snapshot_stamp puts this same literal into the memory manifest, so the two must be
    // changed together.
    const std::string at = "2025-06-07T08:09:10Z";
    WorkspaceSnapshot s;
    s.root_path = "/home/ada/ORVEL";
    s.folders.assign(std::begin(kWorkspaceFolders), std::end(kWorkspaceFolders));
    // Filled by position, like the other records in braces below: the values must follow the order
    // in which the struct declares its members.
    s.account = AccountState{"signed_in", 42, "ada@example.com", std::nullopt, "account:vaskerune:session",
                             account_message, true, at, 3};
    s.provider.configured = true;
    s.provider.provider = "openrouter";
    s.provider.method = "api_key";
    s.provider.owner_account_id = 42;
    s.provider.credential_ref = "account:42:provider:openrouter";
    s.provider.oauth_scopes = {"openid", "profile"};
    s.provider.status = "ready";
    s.provider.assistant_available = true;
    s.provider.state_revision = 2;
    s.provider.updated_at = at;
    s.memory_vault = MemoryVault{"default", "ORVEL Local Vault", "local_folder", std::nullopt,
                                 "/home/ada/ORVEL/memory/vault", "ready", 1, 0,
                                 "/home/ada/ORVEL/memory/context-manifest.json", at};
    MemoryNote note;
    note.id = "note-1";
    note.title = "Café plans";
    note.path = "/home/ada/ORVEL/memory/vault/Café plans.md";
    note.relative_path = "Café plans.md";
    note.hash = "abc";
    note.tags = {"travel", "food"};
    note.source = "vault";
    note.updated_at = at;
    s.memory_notes = {note};
    std::vector<std::string> capability_ids;
    // The seats are given just the capabilities whose risk is "read", whereas s.tool_capabilities
    // further down takes the whole catalog.
    for (const auto& capability : build_tool_capability_catalog())
        if (capability.risk == "read") capability_ids.push_back(capability.id);
    s.agent_seats = built_in_agent_seats(capability_ids, at);
    s.tool_capabilities = build_tool_capability_catalog();
    // Used twice: inside the tool execution receipt and again as the second entry of s.receipts,
    // so both lists carry the same id.
    const Receipt tool_receipt{"tool-receipt-1", at, "Preview Tool: Read Memory Context", "seat-quarn", "Previewed.",
                               "mode=preview"};
    s.tool_execution_receipts = {ToolExecutionReceipt{tool_receipt, std::nullopt, std::nullopt, std::nullopt, true,
                                                      true}};
    s.productivity.updated_at = at;
    s.ombrel_sync = default_ombrel_sync_state();
    // The outer state and the node memory inside it have separate times; both are set over
    // whatever the defaults hold.
    s.ombrel_sync.updated_at = at;
    s.ombrel_sync.orvel_node_memory.updated_at = at;
    s.machines = {MachineRecord{"machine-1", "Lab box", "server", "linux", std::nullopt, std::nullopt, false,
                                {"lab", "gpu"}, "online", at}};
    s.actions = {ActionTemplate{"action-stack-health", "Check Stack Health", "stack", "all machines", "read-only",
                                "low", true, at}};
    // The target reads C:\vault "main" and the proof spans two lines, so backslash, quote and line
    // break each have to be escaped in the JSON.
    s.receipts = {Receipt{"receipt-1", at, "Sync Memory Vault", "C:\\vault \"main\"", "Synced 1 note.",
                          "mode=full\noutputs=1"},
                  tool_receipt};
    s.this_computer_os = "Debian GNU/Linux 12 (bookworm)";
    return s;
}

}  // namespace orvel::testing
