#pragma once
// Looks at one configured machine for installed or running agent runtimes, their
// agents and their dashboards, without changing anything there: the discovery
// script over ssh, the listening sockets of this computer, or nothing ("needs host").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/command_runners.h"
#include "agents/discovery_output_parser.h"
#include "core/lan_scan.h"
#include "core/result.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

struct AgentSystemDiscovery {
    std::string machine_id;
    std::string machine_name;
    std::string status;
    std::vector<DiscoveredAgentSystem> systems;
    std::vector<DiscoveredDashboard> dashboards;
    std::string proof;
    std::string timestamp;
};

struct ListenerRecord {
    std::string address;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string process;
    std::string evidence;  // "ss address=<a> port=<p> pid=<pid> process=<name>"
    bool operator==(const ListenerRecord&) const = default;
};

struct AgentProbeHooks {
    // Nothing: the address could not be found, and dashboard URLs use 127.0.0.1.
    std::function<std::optional<Ipv4Address>()> lan_address;
    CommandRunnerLimits limits;
};

// The error is an invalid SSH target or a runner that could not start; every
// outcome on the machine itself is a result with its status.
Result<AgentSystemDiscovery> probe_agent_systems(const MachineRecord& machine, const AgentProbeHooks& hooks = {});

// "printf %s '<base64 of the script>' | base64 -d | sh".
std::string remote_discovery_command();

// Process lists carry whole command lines, and command lines carry keys: a
// secret-like process line keeps its program name and " [arguments hidden]",
// any other secret-like line goes. The line protocol stays.
std::string hide_secret_like_lines(std::string_view output);

// `ss -ltnpH` output as "listener\t<address>\t<port>\t<pid>\t<process>" lines, the
// process "unknown" (pid 0) where the socket's owner is not visible.
std::string listener_lines_from_ss(std::string_view ss_output);
std::optional<ListenerRecord> parse_listener_line(std::string_view line);
std::vector<ListenerRecord> collect_listener_lines(std::string_view output);
// The process and dashboard lines the local probe builds from its listeners.
std::string local_discovery_lines(const std::vector<ListenerRecord>& listeners, std::string_view host);

}  // namespace orvel
