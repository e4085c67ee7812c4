#pragma once
// Dashboards: save_dashboard, resolve_dashboard_route (route repair through
// Tailscale Serve or an SSH tunnel), and the dashboard windows and views laid
// over the main window, each prepared so its URL answers from here first.
#include <optional>
#include <string>
#include <utility>

#include "agents/dashboard_route.h"
#include "commands/command_table.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// Writes the route into the dashboard, records a receipt with `action`, and
// republishes the workspace snapshot.
Result<WorkspaceSnapshot> commit_dashboard_route(WorkspaceDatabase& db, const std::filesystem::path& root,
                                                 const DashboardRecord& dashboard, std::string_view original_url,
                                                 const DashboardRoute& route, std::string_view action);

// The URL to show for a dashboard (the stored one, the given one, the original
// one, whichever answers first, or a new tunnel's) and the route built, if any.
// A blank id: the given URL as it is, nothing probed.
Result<std::pair<std::string, std::optional<DashboardRoute>>> prepare_dashboard_window(
    const std::string& url, const std::optional<std::string>& dashboard_id);

// "dashboard-" + 12 hex digits of SHA-256 of "dashboard:<id>" (the id as sent)
// or of "<title text>:<url>".
std::string dashboard_window_label(const std::optional<std::string>& dashboard_id, std::string_view title_text,
                                   std::string_view url);
// The title trimmed; else the URL's host; else "Dashboard".
std::string dashboard_title_text(std::string_view title, const std::optional<std::string>& host);

Result<CommandValue> save_dashboard_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> resolve_dashboard_route_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> open_dashboard_window_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> mount_dashboard_webview_command(const CommandContext& context, DecodedParameters& parameters);
Result<CommandValue> hide_dashboard_webview_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
