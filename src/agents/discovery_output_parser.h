#pragma once
// Turns the discovery line protocol (one tab-separated finding a line, as both
// probes print it) into agent systems and dashboard candidates. Pure: it reads
// no file and runs nothing, and a line it does not understand is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

struct DiscoveredAgent {
    std::string name;
    std::string runtime;
    std::optional<std::string> path;
    std::optional<std::string> soul_path;
    std::optional<std::string> working_directory;
    std::optional<std::string> message_command;
    std::string status = "candidate";
    bool operator==(const DiscoveredAgent&) const = default;
};

struct DiscoveredAgentSystem {
    std::string id;
    std::string runtime;
    std::string name;
    std::optional<std::string> root_path;
    std::string status;
    std::int64_t confidence = 0;
    std::vector<std::string> evidence;
    std::vector<DiscoveredAgent> agents;
    bool operator==(const DiscoveredAgentSystem&) const = default;
};

struct DiscoveredDashboard {
    std::string name;
    std::string runtime;
    std::string url;
    std::string route_mode;
    std::string status;
    std::vector<std::string> evidence;
    bool operator==(const DiscoveredDashboard&) const = default;
};

struct DiscoveryFindings {
    std::vector<DiscoveredAgentSystem> systems;
    std::vector<DiscoveredDashboard> dashboards;
};

DiscoveryFindings parse_agent_discovery_output(std::string_view text);

// Folders of caches, builds, tests, backups and the like, which name a runtime
// without being an installation of it.
bool is_ignored_discovery_path(std::string_view path);
// "/a/b/" -> "/a", "/a" -> "/", "a" -> nothing.
std::optional<std::string> parent_path_of(std::string_view path);
// "/a/b/" -> "b"; a path whose last segment is empty comes back unchanged.
std::string last_path_segment(std::string_view path);
// Sightings raise an entry's starting confidence: 12 an agent up to 30, 5 an
// evidence line up to 20, never past 95.
std::int64_t scored_discovery_confidence(std::int64_t initial, std::size_t agents, std::size_t evidence);

// Systems and agents are written by the snapshot's record writers.
nlohmann::ordered_json to_ordered_json(const DiscoveredDashboard& dashboard);

}  // namespace orvel
