#pragma once
// What the MCP client needs to reach one configured server. The command bodies
// assemble it from the stored server row and its sealed launch configuration.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::quarn {

struct QuarnMcpServerConfig {
    std::string server_id;
    // "stdio" or "http", compared byte for byte.
    std::string transport;
    bool enabled = true;
    std::optional<std::string> command;
    std::vector<std::string> args;
    // Names of the environment values kept in the credential store.
    std::vector<std::string> env_keys;
    std::optional<std::string> url;
};

// Environment variable name to value, read from the credential store before each
// operation. Children of stdio servers get these; every server's output is
// redacted with them.
using McpEnvironment = std::map<std::string, std::string>;

// The bounds of one exchange. The defaults are the product's; tests shorten them.
struct McpTransportLimits {
    std::chrono::milliseconds request_timeout{10'000};
    std::chrono::milliseconds close_grace{500};
};

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
// Outgoing stdio messages and HTTP response bodies.
inline constexpr std::size_t kMcpMessageCapBytes = 524'288;
inline constexpr std::size_t kMcpStderrCapBytes = 16'384;

}  // namespace orvel::quarn
