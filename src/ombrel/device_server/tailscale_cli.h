#pragma once
// The Tailscale command-line program, which this desktop only calls: its node
// status, its Serve configuration, and whether a Serve route proxies to the
// loopback continuity listener.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct TailscaleCommandResult {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

struct TailscaleCommandOptions {
    // Counted in whole seconds: a child still running once 8 have passed is killed.
    std::chrono::milliseconds deadline{8'000};
};

// "tailscale" from PATH with the arguments; standard input is the null device,
// so a prompting program reads nothing instead of waiting. Both pipes are read
// together. A start failure is the system error; past the deadline the child is
// killed and the text is "Tailscale command exceeded its bounded deadline". A
// non-zero exit is a result.
Result<TailscaleCommandResult> run_tailscale_command(const std::vector<std::string>& arguments,
                                                     const TailscaleCommandOptions& options = {});

struct TailscaleStatus {
    std::vector<std::string> ips;
    std::optional<std::string> dns_name;  // trailing dots removed
    bool running = false;

    bool operator==(const TailscaleStatus&) const = default;
};

// "tailscale_status_unreadable: Tailscale returned invalid status JSON" when not JSON.
Result<TailscaleStatus> parse_tailscale_status(std::string_view output);

enum class TailscaleServeState { empty, routes_to_listener, conflict };

Result<TailscaleServeState> classify_tailscale_serve_status(std::string_view output, std::string_view dns_name,
                                                            std::uint16_t listener_port);

// A plain "host:port" of loopback, or an http URL of a loopback host on that
// port with nothing after "/" and no user information.
bool proxy_targets_loopback_listener(std::string_view target, std::uint16_t listener_port);

}  // namespace orvel
