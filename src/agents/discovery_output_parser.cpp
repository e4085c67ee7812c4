#include "agents/discovery_output_parser.h"

#include <algorithm>
#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace orvel {

namespace {

// Positions found in the lower-cased path must fit the path as written, so
// markers are searched without regard to ASCII case only.
std::string lowered(std::string_view text) { return lower_ascii(text); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

void push_unique_nonblank(std::vector<std::string>& list, std::string_view text) {
    if (trim_unicode_whitespace(text).empty()) return;
    if (std::find(list.begin(), list.end(), text) != list.end()) return;
    list.emplace_back(text);
}

bool segment_names_runtime(std::string_view runtime, std::string_view segment) {
    const auto s = lowered(segment);
    if (runtime == "Codex") return s == "codex" || s == ".codex" || s == "codex-plugins";
    if (runtime == "ORVEL") return s == "orvel" || s == "orvel-os" || s == ".orvel";
    if (runtime == "Hermes") return s == ".hermes" || s.starts_with("hermes-agent");
    if (runtime == "OpenClaw") return s == ".openclaw" || contains(s, "openclaw");
    if (runtime == "OpenHands") return contains(s, "openhands") || contains(s, "open-hands");
    if (runtime == "Agent Zero")
        return contains(s, "agent-zero") || contains(s, "agent_zero") || contains(s, "agentzero");
    return false;
}

std::string installation_root(std::string_view runtime, std::string_view path) {
    const auto trimmed = without_trailing_slashes(path);
    const auto segments = split_on_char(trimmed, '/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!segment_names_runtime(runtime, segments[i])) continue;
        std::string root;
        for (std::size_t j = 0; j <= i; ++j) {
            if (j > 0) root += '/';
            root += segments[j];
        }
        return root.empty() ? "/" : root;
    }
    return std::string(trimmed);
}

struct SystemEntry {
    DiscoveredAgentSystem system;
    std::int64_t initial_confidence = 0;
};

using SystemMap = std::map<std::string, SystemEntry, std::less<>>;

DiscoveredAgentSystem& system_for(SystemMap& systems, const std::string& key, std::string_view runtime,
                                  std::string name, std::optional<std::string> root, std::string status,
                                  std::int64_t confidence) {
    auto found = systems.find(key);
    if (found != systems.end()) return found->second.system;
    DiscoveredAgentSystem system;
    system.id = "system-" + slugify_text(key);
    system.runtime = std::string(runtime);
    system.name = std::move(name);
    system.root_path = std::move(root);
    system.status = std::move(status);
    system.confidence = confidence;
    return systems.emplace(key, SystemEntry{std::move(system), confidence}).first->second.system;
}

DiscoveredAgentSystem& installation_system(SystemMap& systems, std::string_view runtime, const std::string& root,
                                           std::int64_t confidence) {
    return system_for(systems, std::string(runtime) + "::" + root, runtime,
                      std::string(runtime) + " at " + last_path_segment(root), root, "detected", confidence);
}

void fill_when_empty(std::optional<std::string>& kept, const std::optional<std::string>& offered) {
    if (!kept && offered) kept = offered;
}

const std::string& agent_key(const DiscoveredAgent& agent) {
    if (agent.working_directory) return *agent.working_directory;
    if (agent.path) return *agent.path;
    return agent.name;
}

void combine_discovered_agent(std::vector<DiscoveredAgent>& agents, DiscoveredAgent agent) {
    if (agent.runtime == "OpenClaw") {
        const auto name = lowered(agent.name);
        for (auto& existing : agents) {
            if (existing.runtime != "OpenClaw" || lowered(existing.name) != name) continue;
            fill_when_empty(existing.soul_path, agent.soul_path);
            fill_when_empty(existing.path, agent.path);
            fill_when_empty(existing.working_directory, agent.working_directory);
            fill_when_empty(existing.message_command, agent.message_command);
            return;
        }
    } else {
        for (auto& existing : agents) {
            if (agent_key(existing) != agent_key(agent)) continue;
            fill_when_empty(existing.soul_path, agent.soul_path);
            fill_when_empty(existing.path, agent.path);
            fill_when_empty(existing.message_command, agent.message_command);
            return;
        }
    }
    agents.push_back(std::move(agent));
}

std::optional<std::string> optional_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

void read_system_line(SystemMap& systems, const std::vector<std::string_view>& fields) {
    const auto runtime = fields[1];
    const auto path = fields[2];
    const auto reason = fields[3];
    if (runtime == "Unknown" || is_ignored_discovery_path(path)) return;
    const bool in_hermes_profiles = contains(lowered(path), "/.hermes/profiles/");
    if (in_hermes_profiles && runtime != "Hermes") return;
    if (in_hermes_profiles) {
        const auto parent = parent_path_of(path);
        std::string root;
        if (parent) root = parent_path_of(*parent).value_or(*parent);
        auto& system = system_for(systems, "Hermes::" + root, "Hermes", "Hermes at " + last_path_segment(root), root,
                                  "detected", 55);
        DiscoveredAgent agent{.name = last_path_segment(path),
                              .runtime = "Hermes",
                              .path = std::string(path),
                              .soul_path = std::nullopt,
                              .working_directory = std::string(path)};
        const auto name = agent.name;
        combine_discovered_agent(system.agents, std::move(agent));
        push_unique_nonblank(system.evidence, "Hermes profile: " + name);
        return;
    }
    const auto root = installation_root(runtime, path);
    if (is_ignored_discovery_path(root)) return;
    auto& system = installation_system(systems, runtime, root, 55);
    push_unique_nonblank(system.evidence, std::string(reason) + ": " + root);
}

void read_agent_line(SystemMap& systems, const std::vector<std::string_view>& fields) {
    const auto runtime = fields[1];
    const auto path = fields[3];
    const auto soul = fields[4];
    if (runtime == "Unknown" || is_ignored_discovery_path(path)) return;
    const auto lower_path = lowered(path);
    const bool in_hermes_profiles = contains(lower_path, "/.hermes/profiles/");
    if (in_hermes_profiles && runtime != "Hermes") return;

    std::string name(fields[2]);
    if (runtime == "OpenClaw") {
        if (const auto at = lower_path.find("/agents/"); at != std::string::npos) {
            const auto rest = path.substr(at + 8);
            const auto segment = rest.substr(0, rest.find('/'));
            if (!segment.empty()) name = std::string(segment);
        }
        static constexpr std::array<std::string_view, 5> kNotAgents{"archive", "agent", "inbox", "sessions",
                                                                     "receipts"};
        if (std::find(kNotAgents.begin(), kNotAgents.end(), lowered(name)) != kNotAgents.end()) return;
    }

    std::optional<std::string> root;
    if (runtime == "Hermes" && in_hermes_profiles) {
        root = std::string(path.substr(0, lower_path.find("/profiles/")));
    } else if (runtime == "OpenClaw" || runtime == "OpenHands" || runtime == "Agent Zero") {
        if (const auto at = lower_path.find("/agents/"); at != std::string::npos)
            root = std::string(path.substr(0, at));
        else if (runtime == "OpenClaw" && contains(lower_path, "/agent-bus/mailboxes/"))
            root = std::string(path.substr(0, lower_path.find("/agent-bus/")));
    }
    if (!root) root = parent_path_of(path).value_or(std::string(path));

    auto working_directory = soul.empty() ? std::string(path) : parent_path_of(path).value_or(std::string(path));
    auto& system = installation_system(systems, runtime, *root, 50);
    combine_discovered_agent(system.agents, DiscoveredAgent{.name = name,
                                                            .runtime = std::string(runtime),
                                                            .path = std::string(path),
                                                            .soul_path = optional_text(soul),
                                                            .working_directory = std::move(working_directory)});
    push_unique_nonblank(system.evidence, "agent candidate: " + name);
}

void read_process_line(SystemMap& systems, const std::vector<std::string_view>& fields) {
    const auto runtime = fields[1];
    if (runtime == "Unknown") return;
    auto& system = system_for(systems, std::string(runtime) + "::process", runtime, std::string(runtime) + " process",
                              std::nullopt, "running", 45);
    push_unique_nonblank(system.evidence, fields[2]);
}

void read_dashboard_line(std::map<std::string, DiscoveredDashboard, std::less<>>& dashboards,
                         const std::vector<std::string_view>& fields) {
    const auto url = fields[3];
    if (trim_unicode_whitespace(url).empty()) return;
    const auto key = std::string(fields[1]) + "::" + std::string(url);
    auto found = dashboards.find(key);
    if (found == dashboards.end())
        found = dashboards
                    .emplace(key, DiscoveredDashboard{.name = std::string(fields[2]),
                                                      .runtime = std::string(fields[1]),
                                                      .url = std::string(url),
                                                      .route_mode = std::string(fields[4]),
                                                      .status = std::string(fields[5])})
                    .first;
    std::string evidence;
    for (std::size_t i = 6; i < fields.size(); ++i) {
        if (i > 6) evidence += '\t';
        evidence += fields[i];
    }
    push_unique_nonblank(found->second.evidence, evidence);
}

}  // namespace

bool is_ignored_discovery_path(std::string_view path) {
    static constexpr std::array<std::string_view, 35> kNoise{
        "/node_modules/", "/package-backups/", "/.cache/",         "/.config/",         "/.github/",
        "/.codex/cache/", "/.codex/tmp/",      "/.codex/.tmp/",    "/.codex.backup",    "/.local/state/",
        "/docs/",         "/proof/",           "/proofs/",         "/templates/",       "/assets/",
        "/dist/",         "/build/",           "/target/",         "/.git/",            "/__pycache__/",
        "/optional-skills/", "/skills/",       "/tests/",          "/test/",            "/plugins/",
        "/ombrel-bridge-plugin/", "/lane6-backups/", "/obsidian-vault/", "/workspace_", "/server-audits/",
        "/docker/",       "/archive-",         "/worktrees/",      "/ombrel-source/",   "/data/"};
    const auto lower = lowered(path);
    for (auto fragment : kNoise)
        if (contains(lower, fragment)) return true;
    return lower.size() >= 21 && lower.ends_with("/ombrel-bridge-plugin");
}

std::optional<std::string> parent_path_of(std::string_view path) {
    const auto trimmed = without_trailing_slashes(path);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(trimmed.substr(0, slash));
}

std::string last_path_segment(std::string_view path) {
    const auto trimmed = without_trailing_slashes(path);
    const auto slash = trimmed.rfind('/');
    const auto segment = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    return segment.empty() ? std::string(path) : std::string(segment);
}

std::int64_t scored_discovery_confidence(std::int64_t initial, std::size_t agents, std::size_t evidence) {
    const auto from_agents = static_cast<std::int64_t>(std::min<std::size_t>(12 * agents, 30));
    const auto from_evidence = static_cast<std::int64_t>(std::min<std::size_t>(5 * evidence, 20));
    return std::min<std::int64_t>(95, initial + from_agents + from_evidence);
}

DiscoveryFindings parse_agent_discovery_output(std::string_view text) {
    SystemMap systems;
    std::map<std::string, DiscoveredDashboard, std::less<>> dashboards;
    for (auto line : split_on_char(text, '\n')) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim_unicode_whitespace(line).empty()) continue;
        const auto fields = split_on_char(line, '\t');
        const auto kind = fields[0];
        if (kind == "system" && fields.size() == 4) read_system_line(systems, fields);
        else if (kind == "agent" && fields.size() == 5) read_agent_line(systems, fields);
        else if (kind == "process" && fields.size() == 3) read_process_line(systems, fields);
        else if (kind == "dashboard" && fields.size() >= 6) read_dashboard_line(dashboards, fields);
    }

    DiscoveryFindings findings;
    for (auto& [key, entry] : systems) {
        entry.system.confidence = scored_discovery_confidence(entry.initial_confidence, entry.system.agents.size(),
                                                              entry.system.evidence.size());
        findings.systems.push_back(std::move(entry.system));
    }
    std::stable_sort(findings.systems.begin(), findings.systems.end(),
                     [](const DiscoveredAgentSystem& a, const DiscoveredAgentSystem& b) {
                         if (a.confidence != b.confidence) return a.confidence > b.confidence;
                         if (a.runtime != b.runtime) return a.runtime < b.runtime;
                         return a.name < b.name;
                     });
    for (auto& [key, dashboard] : dashboards) findings.dashboards.push_back(std::move(dashboard));
    return findings;
}

nlohmann::ordered_json to_ordered_json(const DiscoveredDashboard& dashboard) {
    nlohmann::ordered_json json;
    json["name"] = dashboard.name;
    json["runtime"] = dashboard.runtime;
    json["url"] = dashboard.url;
    json["routeMode"] = dashboard.route_mode;
    json["status"] = dashboard.status;
    json["evidence"] = dashboard.evidence;
    return json;
}

}  // namespace orvel
