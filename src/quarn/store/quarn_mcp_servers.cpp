/*
 * Keeps an owner's MCP server definitions and the registry tools tied to each one. Saving
 * validates the input, seals command, arguments, environment names and URL as one JSON text and
 * upserts the row; reading opens that text again and attaches the bound tools. The rows of
 * quarn_mcp_tools link a server to its registry entries and permissions, so disabling, removing
 * and rebinding all go through clear_quarn_mcp_tool_bindings, which follows those links before
 * they disappear. Environment values are only measured here, and just their names are stored.
 */
#include "quarn/store/quarn_mcp_servers.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "core/parsed_url.h"
#include "quarn/mcp/mcp_client.h"
#include "quarn/mcp/mcp_secrets.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

// Applies to the arguments and, separately, to preserved and new environment entries taken
// together. The error texts spell out 64, so they have to change with it.
constexpr std::size_t kQuarnMcpListLimit = 64;
constexpr std::size_t kQuarnMcpServerIdMaxBytes = 60;

// Absent, empty and whitespace-only text count as the same thing. A false result also means the
// optional holds a value, so callers may dereference it.
bool is_blank_quarn_text(const std::optional<std::string>& text) {
    return !text || trim_unicode_whitespace(*text).empty();
}

// The key names are a contract with read_quarn_mcp_config_json. Both lists are written even when
// empty, because the reader refuses a config in which either is missing.
std::string write_quarn_mcp_config_json(const McpServerConfigPayload& config) {
    nlohmann::ordered_json out;
    out["command"] = json_or_null(config.command);
    out["args"] = config.args;
    out["envKeys"] = config.env_keys;
    out["url"] = json_or_null(config.url);
    return to_compact_json(out);
}

// A missing key, a value that is not an array, or one item that is not a string fails the whole
// list; an empty array is valid.
Result<std::vector<std::string>> read_quarn_mcp_text_list(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return fail(std::string(kQuarnPayloadInvalid));
    std::vector<std::string> items;
    for (const auto& item : *found) {
        if (!item.is_string()) return fail(std::string(kQuarnPayloadInvalid));
        items.push_back(item.get<std::string>());
    }
    return items;
}

// A missing key and an explicit null both mean no value, while any other type than a string is an
// error. An empty string is kept as a present value.
Result<std::optional<std::string>> read_quarn_mcp_optional_text(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return fail(std::string(kQuarnPayloadInvalid));
    return std::optional<std::string>(found->get<std::string>());
}

// Yields a complete config or an error, never a partly filled one. Keys other than these four are
// ignored.
Result<McpServerConfigPayload> read_quarn_mcp_config_json(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value || !value->is_object()) return fail(std::string(kQuarnPayloadInvalid));
    McpServerConfigPayload config;
    config.command = TRY(read_quarn_mcp_optional_text(*value, "command"));
    config.args = TRY(read_quarn_mcp_text_list(*value, "args"));
    config.env_keys = TRY(read_quarn_mcp_text_list(*value, "envKeys"));
    config.url = TRY(read_quarn_mcp_optional_text(*value, "url"));
    return config;
}

// Expects the transport to be checked already: whatever is not "stdio" is handled as HTTP below.
Status check_quarn_mcp_transport_fields(const QuarnMcpServerInput& input) {
    if (input.transport == "stdio") {
        if (is_blank_quarn_text(input.command)) return fail("stdio MCP servers require a command");
        // The limit is measured on the trimmed command, which is also the form
        // upsert_quarn_mcp_server stores, so surrounding spaces do not count towards the 2000
        // bytes.
        const std::string_view command = trim_unicode_whitespace(*input.command);
        if (command.size() > 2000 || command.find('\0') != std::string_view::npos)
            return fail("MCP server command is invalid");
        // A blank URL is tolerated and later left out of the config; only one with content
        // conflicts with stdio.
        if (!is_blank_quarn_text(input.url)) return fail("stdio MCP servers cannot also define an HTTP URL");
        return {};
    }
    // Command is tested for being blank, but the lists must be truly empty: args holding a single
    // empty string is refused for HTTP.
    if (!is_blank_quarn_text(input.command) || !input.args.empty() || !input.preserve_env_keys.empty() || !input.env.empty())
        return fail("HTTP MCP servers use a URL and cannot define command, args, or env");
    if (is_blank_quarn_text(input.url)) return fail("HTTP MCP servers require a URL");
    auto url = parse_url(trim_unicode_whitespace(*input.url));
    if (!url) return fail("HTTP MCP server URL is invalid");
    if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
        !url->username.empty() || !url->password.empty())
        return fail("HTTP MCP URL must be http(s) without embedded credentials");
    return {};
}

// Returns the ids as a finished list, so a caller can delete the link rows afterwards and still
// work through it. The sort gives a server's tools a stable order, and the prefix lets each caller
// word its own error.
Result<std::vector<std::string>> quarn_mcp_binding_registry_ids(QuarnStore& store, std::string_view server_id,
                                                      std::string_view failure_prefix) {
    auto ids = store.connection.query_all(
        "SELECT registry_tool_id FROM quarn_mcp_tools WHERE owner_account_ref = ?1 AND server_id = ?2 "
        "ORDER BY registry_tool_id",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref, server_id);
    if (!ids) return fail(std::string(failure_prefix) + ids.error());
    return ids;
}

// Each discovered tool gets the same strict settings, whatever the server reports about it: high
// risk, approval required and proof required.
QuarnRegistryTool quarn_mcp_registry_definition(const QuarnMcpServer& server, const McpDiscoveredTool& tool) {
    QuarnRegistryTool definition;
    // For server id "files" and a tool segment "read" this gives "mcp.files.read".
    definition.tool_id = "mcp." + server.server_id + "." + sanitize_quarn_id_segment(tool.name);
    // The part before the tool segment takes at most 4 + 60 + 1 = 65 characters, so at least 115
    // of the 180 remain for the tool and the cut never reaches the server id.
    definition.tool_id = truncate_quarn_scalars(definition.tool_id, 180);
    definition.display_name = server.name + " \xC2\xB7 " + tool.name;
    definition.description = tool.description;
    definition.source = "mcp";
    // The capability names the server and not the tool, so all tools of one server share it.
    definition.capability = "mcp." + server.server_id;
    definition.risk = "high";
    definition.requires_approval = true;
    definition.proof_required = true;
    definition.enabled = true;
    definition.parameter_schema = tool.input_schema;
    return definition;
}

}  // namespace

// The ranges are spelled out so that only ASCII passes, whatever the locale; a byte of a
// multi-byte character is refused. A leading digit is allowed, so "1A" is valid.
Status check_quarn_mcp_env_name(std::string_view name) {
    const bool valid = !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) return fail("MCP environment names may use only letters, numbers, and underscores");
    return {};
}

// Names that reduce to nothing all become "server", so the second such server of an owner is
// refused by the duplicate check in upsert_quarn_mcp_server.
std::string generate_quarn_mcp_server_id(std::string_view name) {
    std::string id = quarn_tool_safe_name(name, kQuarnMcpServerIdMaxBytes, false);
    return id.empty() ? "server" : id;
}

// A blank server id asks for a new server; a given id creates that server or replaces its whole
// configuration. Validation and sealing come before the transaction, so refused input writes
// nothing.
Result<QuarnMcpServer> upsert_quarn_mcp_server(QuarnStore& store, const QuarnMcpServerInput& input,
                                               const std::vector<std::string>& env_keys) {
    const std::string name = TRY(validate_quarn_required_text("MCP server name", input.name, 120));
    if (input.transport != "stdio" && input.transport != "http") return fail("MCP transport must be stdio or http");
    if (input.args.size() > kQuarnMcpListLimit) return fail("MCP server arguments exceed the 64-item limit");
    for (const auto& arg : input.args)
        if (arg.size() > 2000 || arg.find('\0') != std::string::npos)
            return fail("MCP server argument is too long or contains a null byte");
    // 40 preserved names and 24 new entries make 64 and pass; one more fails. A name present in
    // both lists counts twice, since duplicates are dropped only later.
    if (input.preserve_env_keys.size() + input.env.size() > kQuarnMcpListLimit)
        return fail("MCP server environment exceeds the 64-entry limit");
    for (const auto& key : input.preserve_env_keys) TRY(check_quarn_mcp_env_name(key));
    for (const auto& [key, value] : input.env) {
        TRY(check_quarn_mcp_env_name(key));
        // The message names the key and not the value, which may be a secret. Exactly 16384 bytes
        // still pass.
        if (value.size() > 16384) return fail("MCP environment value for " + key + " exceeds 16 KiB");
    }
    // Has to come after the transport test above, because the helper takes every transport other
    // than "stdio" to be HTTP.
    TRY(check_quarn_mcp_transport_fields(input));
    // std::unique removes only neighbouring duplicates, so the sort must come first: B, A, B
    // becomes A, B. It also makes the stored list independent of the order the names arrived in.
    std::vector<std::string> keys = env_keys;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // env_keys is a separate argument that need not agree with the input, so its names are checked
    // in their own right.
    for (const auto& key : keys) TRY(check_quarn_mcp_env_name(key));

    // Remembered beyond this point because a clash is an error for a generated id but an ordinary
    // update for a given one.
    const bool generated = is_blank_quarn_text(input.server_id);
    const std::string server_id =
        generated ? generate_quarn_mcp_server_id(name) : std::string(trim_unicode_whitespace(*input.server_id));
    // A given id is capped like a generated one: tool ids and capabilities built
    // from it must stay within the registry's limits.
    const bool id_valid = server_id.size() <= kQuarnMcpServerIdMaxBytes &&
                          std::all_of(server_id.begin(), server_id.end(), [](char c) {
                              // The dot is not allowed, which keeps it free as the separator in
                              // "mcp.<server>.<tool>".
                              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                     c == '_' || c == '-';
                          });
    if (!id_valid) return fail("MCP server id is invalid");

    const std::string now = quarn_timestamp_now();
    McpServerConfigPayload config;
    // A blank command or URL stays absent instead of being stored as whitespace. With the
    // transport check above, a stdio config therefore has no URL and an HTTP config no command.
    if (!is_blank_quarn_text(input.command)) config.command = std::string(trim_unicode_whitespace(*input.command));
    config.args = input.args;
    config.env_keys = keys;
    if (!is_blank_quarn_text(input.url)) config.url = std::string(trim_unicode_whitespace(*input.url));
    // The server id has to be final by now: it goes into the sealing call, and the reader opens
    // the column with the id found in the row.
    auto sealed = TRY(seal_quarn_payload_text(store.cipher(), store.owner_account_ref, "mcpServer", server_id,
                                              "config", write_quarn_mcp_config_json(config)));
    // Saving resets the status and, in the statement below, the last error, so a "ready" or
    // "error" earned by the previous configuration does not outlive it.
    const std::string status = input.enabled ? "configured" : "disabled";

    // The existence count, the upsert and the removal of bindings belong together in one
    // transaction, so that no other write comes between the count and the row it decides about.
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnMcpServer> {
        auto existing = store.connection.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM quarn_mcp_servers WHERE owner_account_ref = ?1 AND server_id = ?2",
            store.owner_account_ref, server_id);
        if (!existing) return fail("Unable to inspect MCP server: " + existing.error());
        // Without this the conflict clause below would overwrite: two servers both named "Files"
        // generate the same id, and the second would replace the first.
        if (*existing > 0 && generated) return fail("An MCP server with this generated id already exists");
        // created_at is missing from the update part on purpose of the upsert: a new row gets the
        // same time in both columns, while an existing row keeps its first one.
        if (auto saved = store.connection.run(
                "INSERT INTO quarn_mcp_servers (owner_account_ref, server_id, name, transport, enabled, "
                "config_ciphertext, status, last_error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                "NULL, ?8, ?8) ON CONFLICT (owner_account_ref, server_id) DO UPDATE SET name = excluded.name, "
                "transport = excluded.transport, enabled = excluded.enabled, "
                "config_ciphertext = excluded.config_ciphertext, status = excluded.status, last_error = NULL, "
                "updated_at = excluded.updated_at",
                store.owner_account_ref, server_id, name, input.transport, input.enabled, sealed, status, now);
            !saved)
            return fail("Unable to save MCP server: " + saved.error());
        // A disabled server loses its tools here, and enabling it again does not bring them back;
        // that takes another bind_quarn_mcp_tools. A save that leaves the server enabled keeps the
        // bindings it has.
        if (!input.enabled) TRY(clear_quarn_mcp_tool_bindings(store, server_id));
        return read_quarn_mcp_server(store, server_id);
    });
}

Result<QuarnMcpServer> read_quarn_mcp_server(QuarnStore& store, std::string_view server_id) {
    auto server = store.connection.query_one(
        "SELECT server_id, name, transport, enabled, config_ciphertext, status, last_error, created_at, updated_at "
        "FROM quarn_mcp_servers WHERE owner_account_ref = ?1 AND server_id = ?2",
        [&](const db::Statement& row) -> Result<QuarnMcpServer> {
            // The column numbers follow the SELECT list above, so a column added there in the
            // middle shifts those after it.
            QuarnMcpServer out;
            out.server_id = TRY(quarn_text_column(row, 0));
            auto plaintext = TRY(open_quarn_sealed_column(row, 4, store.cipher(), store.owner_account_ref, "mcpServer",
                                                          out.server_id, "config"));
            auto config = TRY(read_quarn_mcp_config_json(plaintext));
            out.command = std::move(config.command);
            out.args = std::move(config.args);
            out.env_keys = std::move(config.env_keys);
            out.url = std::move(config.url);
            out.name = TRY(quarn_text_column(row, 1));
            out.transport = TRY(quarn_text_column(row, 2));
            out.enabled = quarn_flag_column(row, 3);
            out.status = TRY(quarn_text_column(row, 5));
            out.last_error = TRY(quarn_optional_text_column(row, 6));
            out.created_at = TRY(quarn_text_column(row, 7));
            out.updated_at = TRY(quarn_text_column(row, 8));
            return out;
        },
        store.owner_account_ref, server_id);
    if (!server) return fail("Unable to load MCP server: " + server.error());
    // Each bound tool is loaded from the registry one by one, and a binding whose registry entry
    // cannot be read fails the whole server instead of yielding a shorter list.
    for (const auto& tool_id : TRY(quarn_mcp_binding_registry_ids(store, server_id, "Unable to load MCP tool bindings: ")))
        server->tools.push_back(TRY(read_quarn_registry_tool(store, tool_id)));
    return server;
}

// Collects the ids first and then reads each server in full, so one server that cannot be opened
// fails the whole list. The id settles the order between equal names.
Result<std::vector<QuarnMcpServer>> list_quarn_mcp_servers(QuarnStore& store) {
    auto ids = store.connection.query_all(
        "SELECT server_id FROM quarn_mcp_servers WHERE owner_account_ref = ?1 ORDER BY name, server_id",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref);
    if (!ids) return fail("Unable to load MCP servers: " + ids.error());
    std::vector<QuarnMcpServer> servers;
    for (const auto& id : *ids) servers.push_back(TRY(read_quarn_mcp_server(store, id)));
    return servers;
}

Status clear_quarn_mcp_tool_bindings(QuarnStore& store, std::string_view server_id) {
    // The ids must be gathered before the delete below, as the loop finds the permission and
    // registry rows through them. A server without bindings gives an empty list, and the call
    // succeeds.
    auto ids = TRY(quarn_mcp_binding_registry_ids(store, server_id, "Unable to enumerate MCP tools: "));
    if (auto cleared = store.connection.run(
            "DELETE FROM quarn_mcp_tools WHERE owner_account_ref = ?1 AND server_id = ?2", store.owner_account_ref,
            server_id);
        !cleared)
        return fail("Unable to clear MCP tool bindings: " + cleared.error());
    for (const auto& tool_id : ids) {
        // Tool ids are derived from the server id and tool name, so a rebound tool usually gets
        // its old id back. Dropping the permission keeps a decision made for the earlier tool from
        // applying to the new one.
        if (auto removed = store.connection.run(
                "DELETE FROM quarn_tool_permissions WHERE owner_account_ref = ?1 AND tool_id = ?2",
                store.owner_account_ref, tool_id);
            !removed)
            return fail("Unable to clear MCP tool permission: " + removed.error());
        // The source condition spares a registry entry that has the same id but did not come from
        // an MCP server.
        if (auto removed = store.connection.run(
                "DELETE FROM quarn_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2 AND source = 'mcp'",
                store.owner_account_ref, tool_id);
            !removed)
            return fail("Unable to clear MCP tool registry: " + removed.error());
    }
    return {};
}

Status remove_quarn_mcp_server(QuarnStore& store, std::string_view server_id) {
    return run_quarn_transaction(store.connection, [&]() -> Status {
        // Bindings go first, while their link rows still lead to the registry entries of this
        // server.
        TRY(clear_quarn_mcp_tool_bindings(store, server_id));
        if (auto deleted = store.connection.run(
                "DELETE FROM quarn_mcp_servers WHERE owner_account_ref = ?1 AND server_id = ?2",
                store.owner_account_ref, server_id);
            !deleted)
            return fail("Unable to delete MCP server: " + deleted.error());
        // Reads the count of the delete just run, so no other statement may come between them. An
        // unknown id passes the clearing step without effect, deletes 0 rows and ends here.
        if (store.connection.changes() != 1) return fail("MCP server was not found");
        return {};
    });
}

Result<std::vector<QuarnRegistryTool>> bind_quarn_mcp_tools(QuarnStore& store, std::string_view server_id,
                                                            const std::vector<McpDiscoveredTool>& tools) {
    // Proves that the server exists and supplies its name and id for the tool definitions.
    auto server = TRY(read_quarn_mcp_server(store, server_id));
    if (!server.enabled) return fail("Disabled MCP servers cannot register tools");
    // The old tools go before the first new one is registered, so a tool the server no longer
    // reports disappears, and an empty list leaves the server with none.
    TRY(clear_quarn_mcp_tool_bindings(store, server_id));
    const std::string now = quarn_timestamp_now();
    std::vector<QuarnRegistryTool> registered;
    for (const auto& tool : tools) {
        // The id in the returned definition is the one used for the link row.
        auto definition = TRY(register_quarn_tool(store, quarn_mcp_registry_definition(server, tool)));
        // If the link cannot be written, the tool just registered has no binding through which the
        // clearing step could find it, so it is unregistered by itself; the clearing then removes
        // those bound earlier in the loop. The results of both clean-up calls are dropped so that
        // the caller gets the original error.
        if (auto bound = store.connection.run(
                "INSERT INTO quarn_mcp_tools (owner_account_ref, server_id, registry_tool_id, remote_tool_name, "
                "discovered_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                store.owner_account_ref, server_id, definition.tool_id, tool.name, now);
            !bound) {
            (void)unregister_quarn_tool(store, definition.tool_id);
            (void)clear_quarn_mcp_tool_bindings(store, server_id);
            return fail("Unable to bind discovered MCP tool: " + bound.error());
        }
        registered.push_back(std::move(definition));
    }
    return registered;
}

// The remote name is taken from the link row because the registry id, sanitised and cut to length,
// cannot be turned back into it.
Result<QuarnMcpToolTarget> resolve_quarn_mcp_tool(QuarnStore& store, std::string_view registry_tool_id) {
    auto binding = store.connection.query_one(
        "SELECT server_id, remote_tool_name FROM quarn_mcp_tools WHERE owner_account_ref = ?1 AND registry_tool_id = ?2 "
        "LIMIT 1",
        [](const db::Statement& row) { return std::pair(row.column_text(0), row.column_text(1)); },
        store.owner_account_ref, registry_tool_id);
    // A server saved as disabled has lost its link rows, so calls to its former tools end here.
    if (!binding) return fail("Registered MCP tool has no live server binding");
    return QuarnMcpToolTarget{TRY(read_quarn_mcp_server(store, binding->first)), binding->second};
}

// Changes the status text, the last error and updated_at, but not the enabled flag: setting
// "disabled" here leaves the flag and the bindings as they are.
Result<QuarnMcpServer> set_quarn_mcp_server_status(QuarnStore& store, std::string_view server_id,
                                                   std::string_view status,
                                                   const std::optional<std::string>& last_error) {
    if (status != "ready" && status != "error" && status != "configured" && status != "connecting" &&
        status != "disabled")
        return fail("MCP server status is invalid");
    std::optional<std::string> stored;
    // Redaction has to come before the cut, since a secret sliced at the 600th character might no
    // longer be recognised. With no error given, NULL is stored and clears an earlier one.
    if (last_error) stored = truncate_quarn_scalars(quarn::redact_secret_values(*last_error), 600);
    if (auto updated = store.connection.run(
            "UPDATE quarn_mcp_servers SET status = ?1, last_error = ?2, updated_at = ?3 WHERE owner_account_ref = ?4 "
            "AND server_id = ?5",
            status, stored, quarn_timestamp_now(), store.owner_account_ref, server_id);
        !updated)
        return fail("Unable to update MCP server status: " + updated.error());
    // Must directly follow the update, whose row count it reads; 0 means the owner has no such
    // server.
    if (store.connection.changes() != 1) return fail("MCP server was not found");
    return read_quarn_mcp_server(store, server_id);
}

// Converts the tools to the client's type, runs its screening and converts back, without touching
// the store. The caller's list is copied and stays unchanged.
Result<std::vector<McpDiscoveredTool>> screen_discovered_mcp_tools_for_testing(
    const std::vector<McpDiscoveredTool>& tools, const std::vector<std::string>& protected_values) {
    std::vector<quarn::McpToolDefinition> definitions;
    definitions.reserve(tools.size());
    for (const auto& tool : tools) definitions.push_back({tool.name, tool.description, tool.input_schema});
    // An error from the screening ends the call with no partial list.
    auto screened = TRY(quarn::screen_mcp_tool_definitions(std::move(definitions), protected_values));
    std::vector<McpDiscoveredTool> out;
    out.reserve(screened.size());
    for (auto& tool : screened)
        out.push_back({std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)});
    return out;
}

// Carries the names of environment entries but no values. Absent optionals keep their key, so the
// object has the same fields for both transports.
nlohmann::ordered_json quarn_mcp_server_json(const QuarnMcpServer& server) {
    nlohmann::ordered_json out;
    out["serverId"] = server.server_id;
    out["name"] = server.name;
    out["transport"] = server.transport;
    out["command"] = json_or_null(server.command);
    out["args"] = server.args;
    out["envKeys"] = server.env_keys;
    out["url"] = json_or_null(server.url);
    out["enabled"] = server.enabled;
    out["status"] = server.status;
    out["lastError"] = json_or_null(server.last_error);
    out["tools"] = quarn_json_list(server.tools, quarn_registry_tool_json);
    out["createdAt"] = server.created_at;
    out["updatedAt"] = server.updated_at;
    return out;
}

}  // namespace orvel
