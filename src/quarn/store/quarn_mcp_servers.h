#pragma once
// MCP server rows of the Quarn store: the server with its sealed configuration
// (command, arguments, environment names, URL; never environment values), its
// status, and the registry tools bound to the tools it reported.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel {

struct QuarnStore;

struct QuarnMcpServerInput {
    std::optional<std::string> server_id;  // absent or blank: a new server, id made from the name
    std::string name;
    std::string transport;  // "stdio" or "http"
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // values go to the credential store, never here
    std::vector<std::string> preserve_env_keys;
    std::optional<std::string> url;
    bool enabled = true;
};

struct McpServerConfigPayload {
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    std::optional<std::string> url;
};

struct QuarnMcpServer {
    std::string server_id;
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    std::optional<std::string> url;
    bool enabled = false;
    std::string status;
    std::optional<std::string> last_error;
    std::vector<QuarnRegistryTool> tools;
    std::string created_at;
    std::string updated_at;
};

struct McpDiscoveredTool {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
};

struct QuarnMcpToolTarget {
    QuarnMcpServer server;
    std::string remote_tool_name;
};

// 1 to 128 bytes of ASCII letters, digits and "_".
Status check_quarn_mcp_env_name(std::string_view name);

// The id a new server gets from its name ("server" when nothing is left).
std::string generate_quarn_mcp_server_id(std::string_view name);

// env_keys: the preserved names followed by the names of input.env.
Result<QuarnMcpServer> upsert_quarn_mcp_server(QuarnStore& store, const QuarnMcpServerInput& input,
                                               const std::vector<std::string>& env_keys);

Result<QuarnMcpServer> read_quarn_mcp_server(QuarnStore& store, std::string_view server_id);
Result<std::vector<QuarnMcpServer>> list_quarn_mcp_servers(QuarnStore& store);
Status remove_quarn_mcp_server(QuarnStore& store, std::string_view server_id);

// Runs inside the caller's transaction, or statement by statement.
Status clear_quarn_mcp_tool_bindings(QuarnStore& store, std::string_view server_id);

// Replaces the server's tools; never inside an open transaction (each registration commits).
Result<std::vector<QuarnRegistryTool>> bind_quarn_mcp_tools(QuarnStore& store, std::string_view server_id,
                                                            const std::vector<McpDiscoveredTool>& tools);

Result<QuarnMcpToolTarget> resolve_quarn_mcp_tool(QuarnStore& store, std::string_view registry_tool_id);

// Status one of the five; the last error redacted and cut to 600 characters.
Result<QuarnMcpServer> set_quarn_mcp_server_status(QuarnStore& store, std::string_view server_id,
                                                   std::string_view status,
                                                   const std::optional<std::string>& last_error);

// Refuses a tool whose name contains a protected value; redacts descriptions and schemas.
Result<std::vector<McpDiscoveredTool>> screen_discovered_mcp_tools_for_testing(
    const std::vector<McpDiscoveredTool>& tools, const std::vector<std::string>& protected_values);

nlohmann::ordered_json quarn_mcp_server_json(const QuarnMcpServer& server);

}  // namespace orvel
