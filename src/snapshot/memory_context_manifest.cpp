/*
 * Turns a workspace snapshot into the manifest document and writes it to disk. Lists are collected
 * first, then attached to one object whose keys sort themselves, and the result is converted to
 * the ordered type that the file writer takes. Vault, notes and links are copied whole, while
 * agents, dashboards and machines are cut down to chosen fields.
 */
#include "snapshot/memory_context_manifest.h"

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "snapshot/snapshot_files.h"

namespace orvel {

namespace {

using SortedJson = nlohmann::json;

// An absent value becomes null, while an empty string stays an empty string. Both branches name
// the JSON type because a string and nullptr share no common type.
SortedJson text_or_null(const std::optional<std::string>& text) {
    return text ? SortedJson(*text) : SortedJson(nullptr);
}

}  // namespace

OrderedJson memory_context_manifest(const WorkspaceSnapshot& snapshot, const std::string& updated_at) {
    // Built as plain objects, whose keys stay sorted, the nested records included.
    SortedJson manifest = SortedJson::object();
    SortedJson access = SortedJson::array();
    SortedJson shared = SortedJson::array();
    for (const auto& link : snapshot.memory_links) {
        // The conversion sorts the link's own keys too: agentId, enabled, accessMode becomes
        // accessMode, agentId, enabled.
        access.push_back(SortedJson(to_ordered_json(link)));
        // A disabled link is still listed under agentAccess. With a enabled and b disabled,
        // agentAccess has two entries and sharedAgentIds holds only a.
        if (link.enabled) shared.push_back(link.agent_id);
    }
    SortedJson agents = SortedJson::array();
    for (const auto& agent : snapshot.agents)
        agents.push_back({{"hostId", text_or_null(agent.host_id)},
                          {"id", agent.id},
                          {"name", agent.name},
                          {"runtime", agent.runtime},
                          {"soulPath", text_or_null(agent.soul_path)},
                          {"workingDirectory", text_or_null(agent.working_directory)}});
    SortedJson dashboards = SortedJson::array();
    for (const auto& dashboard : snapshot.dashboards)
        dashboards.push_back({{"hostId", text_or_null(dashboard.host_id)},
                              {"id", dashboard.id},
                              {"name", dashboard.name},
                              {"routeMode", dashboard.route_mode},
                              {"runtime", dashboard.runtime},
                              {"status", dashboard.status},
                              {"url", dashboard.url}});
    SortedJson machines = SortedJson::array();
    for (const auto& machine : snapshot.machines)
        machines.push_back({{"id", machine.id},
                            {"name", machine.name},
                            {"sshHost", text_or_null(machine.ssh_host)},
                            {"status", machine.status}});
    SortedJson notes = SortedJson::array();
    for (const auto& note : snapshot.memory_notes) notes.push_back(SortedJson(to_ordered_json(note)));
    manifest["agentAccess"] = std::move(access);
    manifest["agents"] = std::move(agents);
    manifest["dashboards"] = std::move(dashboards);
    manifest["machines"] = std::move(machines);
    manifest["notes"] = std::move(notes);
    // Each inner pair starts with a string, so the library reads the braces as an object with two
    // keys, not as an array of arrays.
    manifest["policy"] = {{"read", "Agents with enabled memory access may read this manifest and the linked vault path."},
                          {"write", "Vault writes require explicit ORVEL OS action approval and receipts."}};
    manifest["sharedAgentIds"] = std::move(shared);
    manifest["updatedAt"] = updated_at;
    manifest["vault"] = SortedJson(to_ordered_json(snapshot.memory_vault));
    manifest["version"] = 1;
    // The sorted object is walked in key order, so the insertion-ordered copy keeps that order.
    return OrderedJson(manifest);
}

Status write_memory_context_manifest(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot) {
    // The time stamp is part of the text, so a later stamp makes the file differ even when the
    // snapshot is unchanged.
    return write_pretty_json_file(root / "memory" / "context-manifest.json",
                                  memory_context_manifest(snapshot, now_rfc3339_utc()));
}

}  // namespace orvel
