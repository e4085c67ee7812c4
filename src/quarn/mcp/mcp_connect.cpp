/*
 * Chooses the transport for a configured server: a disabled entry or an unknown transport name
 * fails before anything is started or contacted.
 */
#include <nlohmann/json.hpp>

#include "quarn/mcp/mcp_http_session.h"
#include "quarn/mcp/mcp_stdio_session.h"
#include "quarn/mcp/mcp_transport.h"

namespace orvel::quarn {

Result<std::unique_ptr<McpTransport>> connect_mcp_server(const QuarnMcpServerConfig& config,
                                                         const McpEnvironment& environment,
                                                         const McpTransportLimits& limits) {
    if (!config.enabled) return fail("MCP server is disabled");
    // TRY hands a failed connect or start back to the caller; otherwise ownership of the new
    // session moves into the base-class pointer.
    if (config.transport == "http") return std::unique_ptr<McpTransport>(TRY(McpHttpSession::connect(config, limits)));
    if (config.transport == "stdio")
        return std::unique_ptr<McpTransport>(TRY(McpStdioSession::start(config, environment, limits)));
    return fail("MCP server transport must be stdio or http");
}

}  // namespace orvel::quarn
