#pragma once
// The Teams screen in a real desktop window fed whole-state progress events: the host that
// serves it the embedded front end and a board of teams, the events, and what the page shows.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "context/asset_bundle.h"
#include "context/frontend_assets.h"
#include "platform/shell/desktop_shell.h"
#include "shell/app_shell_permissions.h"
#include "shell/desktop_shell_test_support.h"

namespace orvel::platform::teams_progress {

inline constexpr std::string_view kEvent = "teams://delegation-progress";

inline std::string at(int minute) {
    char text[48];
    std::snprintf(text, sizeof text, "2026-12-16T%02d:%02d:00.000Z", 10 + minute / 60, minute % 60);
    return text;
}

// The outcome of snapshot `index` of team `team`: the active team's newest is the first shown.
inline std::string outcome(int team, int index) {
    return "Run " + std::to_string(index) + " of team " + std::to_string(team) +
           " mapped the parser's error paths and checked each against the recorded fixtures.";
}

inline nlohmann::json snapshot(int team, int index) {
    const auto name = std::to_string(team) + "." + std::to_string(index);
    return {{"snapshotId", "snap." + name}, {"teamId", "team." + std::to_string(team)}, {"agentId", "agent.scout"},
            {"taskId", "task." + name},
            {"summary", {{"status", "done"}, {"outcome", outcome(team, index)},
                         {"keyFindings", {"Unterminated strings are not reported at the right line",
                                          "Nested comments close at the first end marker", "Tabs count as one column"}},
                         {"openQuestions", {"Should warnings stop the build?"}}}},
            {"receipts", {{{"receiptId", "r." + name + ".1"}, {"kind", "file"}, {"label", "Plan"},
                           {"locator", "/home/ada/work/team-" + std::to_string(team) + "/plan-" + std::to_string(index) + ".md"}},
                          {{"receiptId", "r." + name + ".2"}, {"kind", "url"}, {"label", "Issue"},
                           {"locator", "https://tracker.example/" + std::to_string(team) + "/" + std::to_string(index)}}}},
            {"createdAt", at(index % 60)}};
}

// A board of `teams` teams of `snapshots` each after `events` events: event n puts snapshot
// 200 + n at the front of team n % teams.
inline nlohmann::json state(int teams, int snapshots, int events) {
    auto all = nlohmann::json::array();
    for (int index = 0; index < teams; ++index) {
        auto list = nlohmann::json::array();
        for (int event = events - 1; event >= 0 && static_cast<int>(list.size()) < snapshots; --event)
            if (event % teams == index) list.push_back(snapshot(index, 200 + event));
        for (int number = 199; number >= 0 && static_cast<int>(list.size()) < snapshots; --number) list.push_back(snapshot(index, number));
        const auto agent = nlohmann::json{
            {"agentId", "agent.scout"}, {"name", "Scout"},
            {"role", {{"roleId", "planner"}, {"title", "Planner"}, {"mission", "Plan the change."},
                      {"allowedActions", {"read source"}}, {"requiredProof", {"plan receipt"}}}},
            {"runtimeId", "local:claude-code"}, {"runtimeLabel", "Claude Code · This computer"},
            {"modelId", "claude-fable-5"}, {"modelLabel", "Fable 5"}};
        all.push_back({{"teamId", "team." + std::to_string(index)}, {"name", "Crew " + std::to_string(index)},
                       {"packId", "focused-maker"},
                       {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "local:claude-code"}, {"modelId", "claude-fable-5"}}},
                       {"agents", {agent}},
                       {"delegations", {{{"taskId", "task." + std::to_string(index)}, {"agentId", "agent.scout"},
                                         {"title", "Map the parser"}, {"state", "running"}, {"assignedAt", at(0)},
                                         {"startedAt", at(0)}, {"finishedAt", nullptr}, {"blockedReason", nullptr}}}},
                       {"snapshots", std::move(list)},
                       {"execution", {{"connected", true}, {"detail", "The delegated batch returned typed snapshots with runtime-supplied receipts."}}},
                       {"proposal", nullptr}, {"synthesis", nullptr}, {"rooms", nlohmann::json::array()},
                       {"createdAt", at(0)}, {"updatedAt", at(10 + events)}});
    }
    return {{"schemaVersion", 1}, {"activeTeamId", "team.0"}, {"intake", nullptr}, {"teams", std::move(all)},
            {"outcomeLedger", {{"schemaVersion", 1}, {"entries", nlohmann::json::array()}}},
            {"dispatchAcknowledgments", nlohmann::json::array()}};
}

// The payload of the progress event after `events` events, as the core sends it.
inline std::string progress_payload(int teams, int snapshots, int events) {
    return nlohmann::json{{"teamsState", state(teams, snapshots, events)}, {"ledgerError", nullptr}}.dump();
}

// The outcome the board shows first once `events` events came: the newest of team 0.
inline std::string newest_shown(int teams, int events) {
    for (int event = events - 1; event >= 0; --event)
        if (event % teams == 0) return outcome(0, 200 + event);
    return outcome(0, 199);
}

// The signed-in workspace, the board of `teams` teams after `events` events, this computer's runtime.
inline ShellHost host(int teams, int snapshots, int events = 0) {
    ShellHost host;
    host.permit_shell_operation = app_shell_permissions();
    host.serve_asset = [](std::string_view path) -> std::optional<ShellAsset> {
        auto response = serve_asset(frontend_asset_bundle(), path);
        if (!response) return std::nullopt;
        return ShellAsset{std::string(response->body.begin(), response->body.end()), response->media_type};
    };
    auto initial = std::make_shared<std::string>(state(teams, snapshots, events).dump());
    host.invoke = [initial](ShellInvocation call, ShellReply reply) {
        if (call.command == "bootstrap_workspace" || call.command == "refresh_provider_recovery_state")
            return reply.resolve_json_text(R"({
  "rootPath": "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS", "folders": [],
  "account": {"signedIn": true, "accountId": 12, "status": "active", "email": "ada@example.org",
              "displayName": "Ada Lovelace", "authorityRevision": 3},
  "provider": {"configured": true, "provider": "OpenAI", "method": "api_key", "status": "verified",
               "assistantAvailable": true, "oauthError": null},
  "machines": [], "agents": [], "projects": [], "receipts": [], "ombrelSync": {}})");
        if (call.command == "read_teams_state") return reply.resolve_json_text(*initial);
        if (call.command == "pellion_runtime_hosts")
            return reply.resolve_json_text(R"([{"id": "local", "label": "This computer", "sshHost": "", "local": true,
  "reachable": true, "connections": [{"runtime": "claude-code", "label": "Claude Code", "state": "ready",
  "installed": true, "ready": true, "executionAvailable": true, "authenticated": true, "detail": "",
  "terminalCommand": "claude auth login"}]}])");
        if (call.command == "pellion_list_sessions" || call.command == "pellion_models" || call.command == "pellion_usage")
            return reply.resolve_json_text("[]");
        if (call.command == "read_ombrel_messages_snapshot") return reply.resolve(nlohmann::json{{"conversations", nlohmann::json::array()}});
        return reply.resolve_json_text("null");
    };
    return host;
}

// The first outcome the board shows, or "" before it shows one.
inline std::string shown_outcome(DesktopShell& shell) {
    return evaluate(shell, "main", "(document.querySelector('.teams-snapshot p') || {}).textContent || ''");
}

// How many payloads the page adopted each way: {"worker": n, "page": n, "parsed": n}.
inline nlohmann::json ways_taken(DesktopShell& shell) {
    auto text = evaluate(shell, "main",
                         "JSON.stringify(Object.fromEntries(['worker', 'page', 'parsed'].map((way) => "
                         "[way, performance.getEntriesByName('orvel-progress:' + way).length])))");
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json{{"error", text}};
}

// Opens Teams from the rail; true once the board shows `first`.
inline bool open_teams(DesktopShell& shell, const std::string& first) {
    if (!shell.pump_until_for_testing([&] {
            return evaluate(shell, "main", "String(Boolean(document.querySelector('[data-nav-key=\"Teams\"]')))") == "true";
        }, testing::kPatience))
        return false;
    evaluate(shell, "main", "document.querySelector('[data-nav-key=\"Teams\"]').click()");
    return shell.pump_until_for_testing([&] { return shown_outcome(shell) == first; }, testing::kPatience);
}

inline int adopted(const nlohmann::json& ways) { return ways.value("worker", 0) + ways.value("page", 0) + ways.value("parsed", 0); }

// Sends events from `events` + 1 on until one reaches the board through the worker (its stream is
// open); the number of events sent then, or 0 when none did within the patience.
inline int until_the_worker_reads(DesktopShell& shell, int teams, int snapshots, int events) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto before = ways_taken(shell);
        ++events;
        shell.emit(kEvent, progress_payload(teams, snapshots, events));
        nlohmann::json now;
        shell.pump_until_for_testing([&] { return adopted(now = ways_taken(shell)) > adopted(before); }, testing::kPatience);
        if (now.value("worker", 0) > before.value("worker", 0)) return events;
    }
    return 0;
}

}  // namespace orvel::platform::teams_progress
