#pragma once
// The two MCP operations the rest of Quarn calls. Each holds a process-wide call
// slot, opens a fresh transport, performs the handshake, sends exactly one
// request, closes the transport and hides the server's environment values in
// everything it returns.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/mcp/mcp_server_config.h"

namespace orvel::quarn {

class McpTransport;

struct McpToolDefinition {
    std::string name;  // trimmed, 1 to 180 characters
    std::string description;
    nlohmann::json input_schema;  // an object whose "type" is "object"
};

struct McpToolCallResult {
    nlohmann::json content;  // null when the server sent none
    bool is_error = false;
};

inline constexpr std::size_t kMcpToolListLimit = 500;

Result<std::vector<McpToolDefinition>> list_mcp_tools(const QuarnMcpServerConfig& config,
                                                      const McpEnvironment& environment,
                                                      const McpTransportLimits& limits = {});

Result<McpToolCallResult> call_mcp_tool(const QuarnMcpServerConfig& config, const McpEnvironment& environment,
                                        const std::string& tool_name, const nlohmann::json& arguments,
                                        const McpTransportLimits& limits = {});

// "initialize" (with our protocol version), then "notifications/initialized".
Status initialize_mcp_session(McpTransport& transport);

Result<McpToolDefinition> parse_mcp_tool_definition(const nlohmann::json& tool);

// Fails the whole list when a name carries a secret value; redacts descriptions
// and schemas otherwise. Names are never rewritten.
Result<std::vector<McpToolDefinition>> screen_mcp_tool_definitions(std::vector<McpToolDefinition> tools,
                                                                   const std::vector<std::string>& secret_values);

}  // namespace orvel::quarn
