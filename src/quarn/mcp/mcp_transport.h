#pragma once
// JSON-RPC 2.0 to one MCP server over a child's standard streams or HTTP POST.
// A transport lives for one short exchange: connect, initialize, one request, release.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/mcp/mcp_server_config.h"

namespace orvel::quarn {

class McpTransport {
public:
    virtual ~McpTransport() = default;
    // Sends one request with the next id, waits for the matching response and
    // returns its result.
    virtual Result<nlohmann::json> send_request(std::string_view method, const nlohmann::json& params) = 0;
    // Sends one notification (no id, no answer awaited beyond the transport's own).
    virtual Status send_notification(std::string_view method, const nlohmann::json& params) = 0;
};

// Starts the child or validates the URL. Releasing the transport stops the child
// (stdin closed, then the process tree killed after the close grace).
Result<std::unique_ptr<McpTransport>> connect_mcp_server(const QuarnMcpServerConfig& config,
                                                         const McpEnvironment& environment,
                                                         const McpTransportLimits& limits = {});

Result<nlohmann::json> send_mcp_request(McpTransport& transport, std::string_view method, const nlohmann::json& params);

// The result of a matched response, or its error as text.
Result<nlohmann::json> read_mcp_response(const nlohmann::json& message);

// Whether the message's id is a non-negative JSON integer equal to `id`.
bool mcp_message_has_id(const nlohmann::json& message, std::uint64_t id);

nlohmann::json build_mcp_request(std::uint64_t id, std::string_view method, const nlohmann::json& params);
nlohmann::json build_mcp_notification(std::string_view method, const nlohmann::json& params);

}  // namespace orvel::quarn
