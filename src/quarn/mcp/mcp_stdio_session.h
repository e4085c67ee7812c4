#pragma once
// An MCP server started as a child: one JSON message per line on its standard
// input and output, its standard error kept (bounded) for error messages.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quarn/mcp/mcp_transport.h"

namespace orvel::platform {
class OwnedProcess;
}

namespace orvel::quarn {

// Lines of the server's standard output, handed from the reader thread to the caller.
struct McpLineChannel;
struct McpStderrBuffer;

class McpStdioSession final : public McpTransport {
public:
    static Result<std::unique_ptr<McpStdioSession>> start(const QuarnMcpServerConfig& config,
                                                          const McpEnvironment& environment,
                                                          const McpTransportLimits& limits);
    ~McpStdioSession() override;
    McpStdioSession(const McpStdioSession&) = delete;
    McpStdioSession& operator=(const McpStdioSession&) = delete;

    Result<nlohmann::json> send_request(std::string_view method, const nlohmann::json& params) override;
    Status send_notification(std::string_view method, const nlohmann::json& params) override;

    // Writes one message line.
    Status write_message(const nlohmann::json& message);
    // What the server wrote to standard error, redacted, or "no safe stderr detail".
    std::string stderr_detail() const;
    // Stops the child: input closed, a short wait, then the tree is killed. Idempotent.
    void close();

    int pid() const;

private:
    McpStdioSession() = default;

    std::unique_ptr<platform::OwnedProcess> process_;
    std::shared_ptr<McpLineChannel> lines_;
    std::shared_ptr<McpStderrBuffer> stderr_;
    std::thread stdout_reader_;
    std::thread stderr_collector_;
    McpTransportLimits limits_;
    std::uint64_t next_id_ = 1;
    bool input_closed_ = false;
    bool closed_ = false;
};

// "exit code: N" (hexadecimal with "0x" when the code's highest bit is set).
std::string describe_mcp_exit_status(int exit_code);

// Names a child may carry: 1 to 128 ASCII letters, digits and "_".
bool is_valid_mcp_environment_name(std::string_view name);

}  // namespace orvel::quarn
