#include "commands/agents/dashboard_commands.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/dashboard_saving.h"
#include "agents/dashboard_tunnel.h"
#include "agents/ssh_target.h"
#include "agents/tailscale_route.h"
#include "commands/snapshot_value.h"
#include "core/dashboard_webviews.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/shell/command_shell.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/receipts.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

struct DashboardWorkspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
    WorkspaceSnapshot snapshot;
};

Result<DashboardWorkspace> open_dashboard_workspace() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    return DashboardWorkspace{std::move(root), std::move(db), std::move(snapshot)};
}

const DashboardRecord* find_dashboard_record(const WorkspaceSnapshot& snapshot, std::string_view id) {
    const auto found = std::find_if(snapshot.dashboards.begin(), snapshot.dashboards.end(),
                                    [id](const DashboardRecord& record) { return record.id == id; });
    return found == snapshot.dashboards.end() ? nullptr : &*found;
}

const MachineRecord* find_dashboard_machine(const WorkspaceSnapshot& snapshot, std::string_view id) {
    const auto found = std::find_if(snapshot.machines.begin(), snapshot.machines.end(),
                                    [id](const MachineRecord& record) { return record.id == id; });
    return found == snapshot.machines.end() ? nullptr : &*found;
}

bool is_blank_dashboard_text(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

Result<WorkspaceSnapshot> save_dashboard(const DashboardInput& input) {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto record = TRY(clean_dashboard_input(input, now_rfc3339_utc()));
    TRY(upsert_dashboard_row(db, record));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

bool is_repairable_route_mode(std::string_view mode) {
    return mode == "tunneled" || mode == "needs-tunnel" || mode == "session-tunnel" ||
           mode == "tailscale-setup-required" || mode == "tailscale-operator-required";
}

Result<WorkspaceSnapshot> resolve_dashboard_route(const std::string& dashboard_id, bool force_session_tunnel,
                                                  bool grant_operator) {
    auto workspace = TRY(open_dashboard_workspace());
    const auto* found = find_dashboard_record(workspace.snapshot, dashboard_id);
    if (!found) return fail("Unknown dashboard id: " + dashboard_id);
    const DashboardRecord dashboard = *found;
    if (!is_repairable_route_mode(dashboard.route_mode))
        return fail("This dashboard does not currently require route repair.");
    if (is_blank_dashboard_text(dashboard.host_id))
        return fail("Dashboard must be linked to a machine before ORVEL can resolve its route.");
    const auto* machine_found = find_dashboard_machine(workspace.snapshot, *dashboard.host_id);
    if (!machine_found) return fail("Unknown dashboard host id: " + *dashboard.host_id);
    const MachineRecord machine = *machine_found;
    if (is_blank_dashboard_text(machine.ssh_host)) return fail("Machine must have an SSH target before ORVEL can open a tunnel.");
    const auto target = TRY(validate_ssh_target(*machine.ssh_host));
    const auto original = read_route_original_url(dashboard.source).value_or(dashboard.url);

    DashboardRoute route;
    if (force_session_tunnel) {
        route = TRY(open_dashboard_ssh_tunnel(dashboard, target, original));
    } else if (grant_operator) {
        route = TRY(grant_tailscale_operator(target, machine, original));
    } else {
        auto tailscale = route_dashboard_with_tailscale(target, original);
        if (tailscale) {
            route = std::move(*tailscale);
        } else {
            const auto lowered = unicode_lowercase(tailscale.error());
            if (lowered.find("not installed") == std::string::npos && lowered.find("not found") == std::string::npos)
                return fail(tailscale.error());
            route = TRY(open_dashboard_ssh_tunnel(dashboard, target, original));
        }
    }
    return commit_dashboard_route(workspace.db, workspace.root, dashboard, original, route,
                                  "Resolve Dashboard Route");
}

OrderedJson dashboard_surface_answer(std::string_view action, std::string_view label, std::string_view title,
                           std::string_view url, const std::optional<DashboardRoute>& route) {
    OrderedJson answer = OrderedJson::object();
    answer["ok"] = true;
    answer["action"] = action;
    answer["label"] = label;
    answer["title"] = title;
    answer["url"] = url;
    answer["routeMode"] = route ? OrderedJson(route->route_mode) : OrderedJson(nullptr);
    return answer;
}

std::optional<std::string> optional_dashboard_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// Outside a sane window the numbers would only upset the toolkit: a size below
// one pixel or beyond what it lays out is brought into range.
constexpr double kMaxViewExtent = 32767;
double clamp_view_extent(double value, double least) {
    if (std::isnan(value)) return least;
    return std::clamp(value, least, kMaxViewExtent);
}

Status hide_dashboard_surface(CommandShell& shell, std::optional<std::string_view> keep) {
    for (const auto& label : list_dashboard_webview_labels()) {
        if (keep && label == *keep) continue;
        if (!shell.has_dashboard_view(label)) continue;
        if (auto hidden = shell.hide_dashboard_view(label); !hidden)
            return fail(fmt::format("Unable to hide dashboard surface {}: {}", label, hidden.error()));
    }
    return {};
}

}  // namespace

Result<WorkspaceSnapshot> commit_dashboard_route(WorkspaceDatabase& db, const std::filesystem::path& root,
                                                 const DashboardRecord& dashboard, std::string_view original_url,
                                                 const DashboardRoute& route, std::string_view action) {
    DashboardRecord next = dashboard;
    next.url = route.url;
    next.route_mode = route.route_mode;
    next.status = route.status;
    next.source = compose_route_source(dashboard.source, original_url, route);
    next.updated_at = now_rfc3339_utc();
    TRY(upsert_dashboard_row(db, next));
    TRY(insert_receipt(db, Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), std::string(action), dashboard.name,
                                   route.status, route.proof}));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

Result<std::pair<std::string, std::optional<DashboardRoute>>> prepare_dashboard_window(
    const std::string& url, const std::optional<std::string>& dashboard_id) {
    using Prepared = std::pair<std::string, std::optional<DashboardRoute>>;
    if (is_blank_dashboard_text(dashboard_id)) return Prepared{url, std::nullopt};
    auto workspace = TRY(open_dashboard_workspace());
    const std::string id(trim_unicode_whitespace(*dashboard_id));
    const auto* found = find_dashboard_record(workspace.snapshot, id);
    if (!found) return fail("Unknown dashboard id: " + id);
    const DashboardRecord dashboard = *found;
    if (probe_dashboard_url(dashboard.url)) return Prepared{dashboard.url, std::nullopt};
    if (url != dashboard.url && probe_dashboard_url(url)) return Prepared{url, std::nullopt};
    const auto original = read_route_original_url(dashboard.source).value_or(dashboard.url);
    if (original != dashboard.url && probe_dashboard_url(original)) return Prepared{original, std::nullopt};
    const auto* machine = dashboard.host_id ? find_dashboard_machine(workspace.snapshot, *dashboard.host_id) : nullptr;
    if (!machine) return fail("Dashboard is unreachable and is not linked to a paired machine for route repair.");
    if (is_blank_dashboard_text(machine->ssh_host)) return fail("Dashboard is unreachable and its machine does not have an SSH target.");
    const auto target = TRY(validate_ssh_target(*machine->ssh_host));
    auto route = TRY(open_dashboard_ssh_tunnel(dashboard, target, original));
    TRY(commit_dashboard_route(workspace.db, workspace.root, dashboard, original, route, "Open Dashboard Window"));
    auto shown = route.url;
    return Prepared{std::move(shown), std::move(route)};
}

std::string dashboard_window_label(const std::optional<std::string>& dashboard_id, std::string_view title_text,
                                   std::string_view url) {
    const auto key = is_blank_dashboard_text(dashboard_id) ? fmt::format("{}:{}", title_text, url) : "dashboard:" + *dashboard_id;
    return "dashboard-" + sha256_hex(key).substr(0, 12);
}

std::string dashboard_title_text(std::string_view title, const std::optional<std::string>& host) {
    const auto trimmed = trim_unicode_whitespace(title);
    if (!trimmed.empty()) return std::string(trimmed);
    if (host && !host->empty()) return *host;
    return "Dashboard";
}

Result<CommandValue> save_dashboard_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(save_dashboard(parameters.record<DashboardInput>(0)));
}

Result<CommandValue> resolve_dashboard_route_command(const CommandContext&, DecodedParameters& parameters) {
    const auto flag = [&parameters](std::size_t index) {
        const auto& value = parameters.value(index);
        return value.is_boolean() && value.get<bool>();
    };
    return snapshot_value(resolve_dashboard_route(parameters.value(0).get<std::string>(), flag(1), flag(2)));
}

Result<CommandValue> open_dashboard_window_command(const CommandContext&, DecodedParameters& parameters) {
    auto& shell = parameters.shell(0);
    // Refused before anything is probed or tunnelled for a window that cannot open.
    if (!shell.shows_dashboards()) return fail(shell.dashboard_refusal());
    const std::string given(trim_unicode_whitespace(parameters.value(1).get<std::string>()));
    const auto title = parameters.value(2).get<std::string>();
    const auto dashboard_id = optional_dashboard_text(parameters.value(3));
    auto [prepared, route] = TRY(prepare_dashboard_window(given, dashboard_id));
    auto parsed = parse_url(prepared);
    if (!parsed) return fail("Dashboard URL is invalid: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail("Dashboard windows only support HTTP and HTTPS URLs.");
    const auto url = parsed->serialize();
    const auto title_text = dashboard_title_text(title, parsed->host);
    const auto label = dashboard_window_label(dashboard_id, title_text, url);
    std::string action = "opened";
    if (shell.has_dashboard_window(label)) {
        if (auto loaded = shell.navigate_dashboard_window(label, url); !loaded)
            return fail("Unable to refresh dashboard window: " + loaded.error());
        if (auto focused = shell.focus_dashboard_window(label); !focused)
            return fail("Unable to focus dashboard window: " + focused.error());
        action = "focused";
    } else if (auto opened = shell.open_dashboard_window(label, url, "ORVEL Dashboard - " + title_text,
                                                         platform::WindowGeometry{1240, 820, 900, 620});
               !opened) {
        return fail("Unable to open dashboard window: " + opened.error());
    }
    return CommandValue(dashboard_surface_answer(action, label, title_text, url, route));
}

Result<CommandValue> mount_dashboard_webview_command(const CommandContext&, DecodedParameters& parameters) {
    auto& shell = parameters.shell(0);
    if (!shell.shows_dashboards()) return fail(shell.dashboard_refusal());
    const std::string given(trim_unicode_whitespace(parameters.value(1).get<std::string>()));
    const auto title = parameters.value(2).get<std::string>();
    const auto dashboard_id = optional_dashboard_text(parameters.value(3));
    const auto& bounds_value = parameters.value(4);
    auto [prepared, route] = TRY(prepare_dashboard_window(given, dashboard_id));
    auto parsed = parse_url(prepared);
    if (!parsed) return fail("Dashboard URL is invalid: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail("Dashboard surfaces only support HTTP and HTTPS URLs.");
    const auto url = parsed->serialize();
    const auto title_text = dashboard_title_text(title, parsed->host);
    const auto label = dashboard_embed_webview_label(dashboard_id, url, title_text);
    if (!shell.has_main_window()) return fail("ORVEL main window is not available.");
    TRY(hide_dashboard_surface(shell, label));
    const platform::ViewBounds bounds{
        std::clamp(std::isnan(bounds_value["x"].get<double>()) ? 0.0 : bounds_value["x"].get<double>(), 0.0,
                   kMaxViewExtent),
        std::clamp(std::isnan(bounds_value["y"].get<double>()) ? 0.0 : bounds_value["y"].get<double>(), 0.0,
                   kMaxViewExtent),
        clamp_view_extent(bounds_value["width"].get<double>(), 1),
        clamp_view_extent(bounds_value["height"].get<double>(), 1)};
    std::string action = "created";
    if (shell.has_dashboard_view(label)) {
        if (auto placed = shell.place_dashboard_view(label, bounds); !placed)
            return fail("Unable to position dashboard surface: " + placed.error());
        if (!dashboard_webview_shows_url(label, url)) {
            if (auto loaded = shell.navigate_dashboard_view(label, url); !loaded)
                return fail("Unable to navigate dashboard surface: " + loaded.error());
            remember_dashboard_webview_url(label, url);
        }
        if (auto shown = shell.show_dashboard_view(label); !shown)
            return fail("Unable to show dashboard surface: " + shown.error());
        action = "mounted";
    } else {
        if (auto created = shell.create_dashboard_view(label, url, bounds); !created)
            return fail("Unable to mount dashboard surface: " + created.error());
        remember_dashboard_webview_url(label, url);
    }
    return CommandValue(dashboard_surface_answer(action, label, title_text, url, route));
}

Result<CommandValue> hide_dashboard_webview_command(const CommandContext&, DecodedParameters& parameters) {
    const auto labels = list_dashboard_webview_labels();
    TRY(hide_dashboard_surface(parameters.shell(0), std::nullopt));
    OrderedJson answer = OrderedJson::object();
    answer["ok"] = true;
    answer["action"] = "hidden";
    answer["labels"] = OrderedJson::array();
    for (const auto& label : labels) answer["labels"].push_back(label);
    return CommandValue(std::move(answer));
}

}  // namespace orvel
