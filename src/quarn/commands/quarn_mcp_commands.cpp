/*
 * Saves, deletes and connects MCP servers, and carries out tool calls that were approved. The
 * three server commands begin with a phase under run_under_quarn_authority that captures the
 * account, do their slow or external work outside it, and finish in run_quarn_later_phase with
 * that captured account. The approved call instead works on a store handed in by its caller, and
 * checks the account itself before it writes. Environment values are loaded from the credential
 * store just before a session and wiped after it, whether or not the session succeeded.
 */
#include "quarn/commands/quarn_mcp_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/process_exit.h"
#include "core/text.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/mcp/mcp_client.h"
#include "quarn/mcp/mcp_secrets.h"
#include "quarn/runtime/quarn_run_context.h"

namespace orvel::quarn {

namespace {

constexpr std::string_view kQuarnMcpSavingPhase = "saving MCP server";
constexpr std::string_view kQuarnMcpDeletingPhase = "deleting MCP server";
constexpr std::string_view kQuarnMcpConnectingPhase = "connecting MCP server";

// Carries names only in env_keys; the values travel beside the config in a separate
// McpEnvironment, so the config itself holds none of them.
QuarnMcpServerConfig quarn_mcp_command_config(const QuarnMcpServer& server) {
    return QuarnMcpServerConfig{server.server_id, server.transport, server.enabled, server.command,
                                server.args,      server.env_keys,  server.url};
}

// The values are no longer needed once the session is closed.
void wipe_quarn_mcp_environment(McpEnvironment& environment) {
    // Overwrites in place and keeps names and lengths: a value of 20 bytes becomes 20 zero bytes.
    // The map must not be used for another session afterwards.
    for (auto& [name, value] : environment) std::fill(value.begin(), value.end(), '\0');
}

// The tools the server listed, or the one message a failed connection leaves.
Result<std::vector<McpDiscoveredTool>> list_quarn_mcp_server_tools(const QuarnRuntimeContext& context,
                                                                const AccountAuthority& captured,
                                                                const QuarnMcpServer& server,
                                                                const McpTransportLimits& limits) {
    // Keyed by the captured account, not by whoever is signed in at this moment. A failed load
    // ends here, before a session is started.
    auto environment =
        TRY(load_quarn_mcp_env_secrets(context.mcp_secrets(), captured.active_account_ref, server.server_id,
                                       server.env_keys));
    auto listed = list_mcp_tools(quarn_mcp_command_config(server), environment, limits);
    // Comes before the error check, so the values are wiped after a failed listing too.
    wipe_quarn_mcp_environment(environment);
    if (!listed) return fail(listed.error());
    std::vector<McpDiscoveredTool> tools;
    tools.reserve(listed->size());
    for (auto& tool : *listed)
        tools.push_back(McpDiscoveredTool{std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)});
    return tools;
}

// Records a hash of the arguments in place of the arguments themselves. approvalRequired is fixed
// to true because the outcomes built here belong to approved calls; the outcome word is
// "completed", "server_error" or "server_unavailable".
nlohmann::json quarn_mcp_call_proof(const QuarnToolCallRecord& call, const QuarnMcpToolTarget& target,
                                    std::string_view outcome) {
    return nlohmann::json{{"toolId", call.tool_id},
                          {"serverId", target.server.server_id},
                          {"remoteTool", target.remote_tool_name},
                          {"argumentHash", sha256_hex_of_json_value(call.arguments)},
                          {"outcome", std::string(outcome)},
                          {"approvalRequired", true}};
}

// An error result is still an answer. With is_error true the output has ok false and isError true,
// keeps the server's content, and the proof says "server_error"; the server's status is not
// touched.
QuarnApprovedToolOutcome answered_quarn_mcp_outcome(const QuarnToolCallRecord& call, const QuarnMcpToolTarget& target,
                                                    const McpToolCallResult& answer) {
    QuarnApprovedToolOutcome outcome;
    outcome.summary = answer.is_error ? "Approved MCP tool returned an error result"
                                      : "Quarn completed an explicitly approved MCP tool call";
    outcome.output = nlohmann::json{{"ok", !answer.is_error},
                                    {"serverId", target.server.server_id},
                                    {"tool", target.remote_tool_name},
                                    {"content", answer.content},
                                    {"isError", answer.is_error}};
    outcome.provider_result = outcome.output;
    outcome.proof = quarn_mcp_call_proof(call, target, answer.is_error ? "server_error" : "completed");
    return outcome;
}

// Has the same ok and isError values as an answered error, but carries "error" where that one
// carries "content". The proof's "server_unavailable" also tells the two apart.
QuarnApprovedToolOutcome unavailable_quarn_mcp_outcome(const QuarnToolCallRecord& call,
                                                       const QuarnMcpToolTarget& target, const std::string& error) {
    QuarnApprovedToolOutcome outcome;
    outcome.summary = "Approved MCP tool failed because its server became unavailable";
    outcome.output = nlohmann::json{{"ok", false},
                                    {"serverId", target.server.server_id},
                                    {"tool", target.remote_tool_name},
                                    {"error", error},
                                    {"isError", true}};
    outcome.provider_result = outcome.output;
    outcome.proof = quarn_mcp_call_proof(call, target, "server_unavailable");
    return outcome;
}

}  // namespace

Result<QuarnApprovedToolOutcome> run_approved_quarn_mcp_tool(const QuarnRuntimeContext& context, QuarnStore& store,
                                                             const AccountAuthority& captured,
                                                             const QuarnToolCallRecord& call,
                                                             const McpTransportLimits& limits) {
    const auto target = TRY(resolve_quarn_mcp_tool(store, call.tool_id));
    // A value that cannot be read fails the approval; only the call itself counts as the server's failure.
    auto environment = TRY(load_quarn_mcp_env_secrets(context.mcp_secrets(), captured.active_account_ref,
                                                      target.server.server_id, target.server.env_keys));
    auto answered = call_mcp_tool(quarn_mcp_command_config(target.server), environment, target.remote_tool_name,
                                  call.arguments, limits);
    wipe_quarn_mcp_environment(environment);
    // An answer is returned even if the process has begun to exit; the exit check below matters
    // only for a call that failed.
    if (answered) return answered_quarn_mcp_outcome(call, target, *answered);
    // The quit ended the server's process, not the server: its state stays, and the
    // call is left as the exit leaves it, for the next start's recovery.
    if (is_process_exiting()) return fail(std::string(kQuarnRunLeftAtExit));

    // The call may have taken long enough for the account to change. If it did, this returns
    // before the tools or the status are written.
    TRY(confirm_quarn_authority_unchanged(context, captured));
    // The empty list takes away the tools bound to the server, so a server marked "error" offers
    // none until a refresh binds them again.
    TRY(bind_quarn_mcp_tools(store, target.server.server_id, {}));
    TRY(set_quarn_mcp_server_status(store, target.server.server_id, "error", answered.error()));
    // Returned as a value, not as a failure: the caller receives an outcome with ok false that it
    // can record for the approved call.
    return unavailable_quarn_mcp_outcome(call, target, answered.error());
}

// The record is saved before the values, because they are stored under saved.server_id, which a
// new server has only after the upsert. Old values are removed last, once the new ones have been
// written.
Result<QuarnMcpServer> save_quarn_mcp_server(const QuarnRuntimeContext& context, const QuarnMcpServerInput& input) {
    // The record's names are the kept ones plus those given with a value: preserveEnvKeys ["A"]
    // and env {"B":"x"} give ["A","B"]. A kept name has no value here, so its stored one is left
    // alone.
    std::vector<std::string> names = input.preserve_env_keys;
    for (const auto& [name, value] : input.env) names.push_back(name);

    // Filled inside the first phase and used after it, when the store is no longer at hand.
    AccountAuthority captured;
    std::vector<std::string> previous_names;
    const auto saved = TRY(run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority& authority) -> Result<QuarnMcpServer> {
            captured = authority;
            // Trimmed as the store trims it: a padded id must still find the
            // earlier names, or their values would stay behind in the credential store.
            if (input.server_id) {
                const auto id = trim_unicode_whitespace(*input.server_id);
                if (!id.empty())
                    if (auto existing = read_quarn_mcp_server(store, id)) previous_names = existing->env_keys;
            }
            // Must follow the lookup above: after the upsert the record holds the new names, and
            // the earlier ones could not be compared any more.
            return upsert_quarn_mcp_server(store, input, names);
        }));

    for (const auto& [name, value] : input.env) {
        if (write_quarn_mcp_env_secret(context.mcp_secrets(), captured.active_account_ref, saved.server_id, name, value))
            continue;
        // Names the variable but leaves out its value, since this text is also written to the
        // server's status.
        const std::string message = "Unable to store MCP secret " + name + " in the OS secure store";
        // Best effort: the failure shows on the server when the owner is unchanged.
        (void)run_quarn_later_phase(context, captured, kQuarnMcpSavingPhase, [&](QuarnStore& store, const AccountAuthority&) {
            return set_quarn_mcp_server_status(store, saved.server_id, "error", message);
        });
        return fail(message);
    }

    // Compares the earlier names with the saved ones: with A and B before and only B now, A is the
    // stale one whose value is deleted. For a new server previous_names is empty, so nothing is
    // stale.
    TRY(delete_quarn_mcp_env_secrets(context.mcp_secrets(), captured.active_account_ref, saved.server_id,
                                     stale_quarn_mcp_env_keys(previous_names, saved.env_keys)));
    TRY(confirm_quarn_authority_unchanged(context, captured));
    // Reads the record again, so the caller gets what the store holds now and not the copy from
    // the first phase.
    return run_quarn_later_phase(context, captured, kQuarnMcpSavingPhase, [&](QuarnStore& store, const AccountAuthority&) {
        return read_quarn_mcp_server(store, saved.server_id);
    });
}

Status delete_quarn_mcp_server(const QuarnRuntimeContext& context, std::string_view server_id) {
    const std::string id(trim_unicode_whitespace(server_id));
    AccountAuthority captured;
    const auto server = TRY(run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority& authority) -> Result<QuarnMcpServer> {
            captured = authority;
            return read_quarn_mcp_server(store, id);
        }));
    // The values go before the record, because the record is what lists their names. If this fails
    // the record remains, and the command can be repeated with the same names.
    TRY(delete_quarn_mcp_env_secrets(context.mcp_secrets(), captured.active_account_ref, id, server.env_keys));
    return run_quarn_later_phase(context, captured, kQuarnMcpDeletingPhase, [&](QuarnStore& store, const AccountAuthority&) {
        return remove_quarn_mcp_server(store, id);
    });
}

Result<QuarnMcpServer> refresh_quarn_mcp_server(const QuarnRuntimeContext& context, std::string_view server_id,
                                                const McpTransportLimits& limits) {
    const std::string id(trim_unicode_whitespace(server_id));
    AccountAuthority captured;
    const auto server = TRY(run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority& authority) -> Result<QuarnMcpServer> {
            captured = authority;
            // Read before the status changes, so the returned record still holds the earlier
            // status and last error, which the exit branch below puts back.
            auto record = TRY(read_quarn_mcp_server(store, id));
            // Checked before "connecting" is written, so a refused refresh leaves a disabled
            // server's status as it was.
            if (!record.enabled) return fail("Enable the MCP server before connecting");
            TRY(set_quarn_mcp_server_status(store, id, "connecting", std::nullopt));
            return record;
        }));

    // Kept without TRY on purpose: a failed listing has to reach the last phase, where it is
    // recorded on the server.
    const auto discovered = list_quarn_mcp_server_tools(context, captured, server, limits);
    TRY(confirm_quarn_authority_unchanged(context, captured));
    return run_quarn_later_phase(
        context, captured, kQuarnMcpConnectingPhase, [&](QuarnStore& store, const AccountAuthority&) -> Result<QuarnMcpServer> {
            // A listing the quit cut short says nothing of the server: it keeps what it had.
            if (!discovered && is_process_exiting()) {
                // A server that was "ready" goes back from "connecting" to "ready" with its old
                // error text, and its bound tools are not touched.
                TRY(set_quarn_mcp_server_status(store, id, server.status, server.last_error));
                return fail(discovered.error());
            }
            if (!discovered) {
                TRY(bind_quarn_mcp_tools(store, id, {}));
                TRY(set_quarn_mcp_server_status(store, id, "error", discovered.error()));
                return fail(discovered.error());
            }
            // Tools are bound first, so a failed binding returns before the server is marked
            // "ready".
            TRY(bind_quarn_mcp_tools(store, id, *discovered));
            return set_quarn_mcp_server_status(store, id, "ready", std::nullopt);
        });
}

}  // namespace orvel::quarn
