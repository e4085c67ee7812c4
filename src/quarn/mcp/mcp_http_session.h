#pragma once
// An MCP server reached by HTTP POST: a JSON or event-stream answer per message,
// and the server's session id echoed on every later POST of the same exchange.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarn/mcp/mcp_transport.h"

namespace orvel::quarn {

class McpHttpSession final : public McpTransport {
public:
    static Result<std::unique_ptr<McpHttpSession>> connect(const QuarnMcpServerConfig& config,
                                                           const McpTransportLimits& limits);
    // Ends the server's session when it gave one.
    ~McpHttpSession() override;

    Result<nlohmann::json> send_request(std::string_view method, const nlohmann::json& params) override;
    Status send_notification(std::string_view method, const nlohmann::json& params) override;

    // One POST; the JSON value its answer carries (an empty object for 202).
    Result<nlohmann::json> post_message(const nlohmann::json& message);

    const std::string& url() const { return url_; }
    const std::optional<std::string>& session_id() const { return session_id_; }

private:
    McpHttpSession() = default;

    std::string url_;
    std::optional<std::string> session_id_;
    McpTransportLimits limits_;
    std::uint64_t next_id_ = 1;
};

// The JSON value of a body: the whole body as JSON, else the first "data:" line
// of an event stream that parses.
Result<nlohmann::json> parse_mcp_http_body(std::string_view body);

}  // namespace orvel::quarn
