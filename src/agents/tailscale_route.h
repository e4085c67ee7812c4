#pragma once
// The Tailscale routes of a dashboard: over SSH its machine's Tailscale state is
// read and `tailscale serve` run for the dashboard's port, so the dashboard is
// reached at the machine's MagicDNS name over HTTPS; where the user has a step
// to take first (Tailscale stopped, Serve not enabled, no operator rights) the
// route says which, in its status and notes.
#include <functional>
#include <string>
#include <string_view>

#include "agents/dashboard_route.h"
#include "core/result.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

inline constexpr std::string_view kTailscaleOperatorCommand = "sudo tailscale set --operator=$USER";

// "https://" + the sign-in service's host (ORVEL_TAILSCALE_LOGIN_HOST, by
// default login.tailscale.com) + "/f/serve?".
std::string tailscale_serve_enable_prefix();

DashboardRoute tailscale_setup_required_route(std::string_view target, std::string_view original,
                                              const ParsedUrl& url, std::string_view reason,
                                              std::string_view detail);
DashboardRoute tailscale_operator_required_route(std::string_view target, std::string_view original,
                                                 const ParsedUrl& url, std::string_view reason,
                                                 std::string_view detail);

struct TailscaleRouteOptions {
    DashboardProbeLimits probe = dashboard_probe_limits();
    // The machine's sudo password, for the operator grant only.
    std::function<Result<std::string>(const MachineRecord&)> load_sudo_password;
};

// Fails with "Remote Tailscale is not installed." when the machine has none, and
// with the SSH failure's class when ssh itself could not reach the machine.
Result<DashboardRoute> route_dashboard_with_tailscale(std::string_view target, std::string_view original,
                                                      const TailscaleRouteOptions& options = {});

// "sudo -S -p '' tailscale set --operator=$USER" with the password on standard
// input, then the Tailscale route.
Result<DashboardRoute> grant_tailscale_operator(std::string_view target, const MachineRecord& machine,
                                                std::string_view original, const TailscaleRouteOptions& options = {});

}  // namespace orvel
