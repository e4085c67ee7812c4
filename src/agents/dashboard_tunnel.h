#pragma once
// The SSH route of a dashboard: a background `ssh -N -L` on this computer that
// forwards a free local port to the dashboard's port on its machine's own
// loopback address. Each tunnel is an owned process tree, so it ends with the
// app (even when the app is killed); a newer tunnel of the same dashboard ends
// the older one.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agents/dashboard_route.h"
#include "core/result.h"
#include "workspace/dashboard_records.h"

namespace orvel {

struct DashboardTunnelLimits {
    // Waited before asking whether ssh already gave up.
    std::chrono::milliseconds startup_wait{700};
    // How long a tunnel still logging in may take to open its local port: past
    // ConnectTimeout, ssh has given up by then.
    std::chrono::milliseconds listen_within{10'000};
    DashboardProbeLimits probe = dashboard_probe_limits();
};

// `target` is already validated. The route has mode "session-tunnel" and the
// local URL on 127.0.0.1; the tunnel is kept under the dashboard's id.
Result<DashboardRoute> open_dashboard_ssh_tunnel(const DashboardRecord& dashboard, std::string_view target,
                                                 std::string_view original_url,
                                                 const DashboardTunnelLimits& limits = {});

// The pid of the dashboard's registered ssh, if any (it may have ended by itself).
std::optional<int> dashboard_tunnel_pid_for_testing(std::string_view dashboard_id);

// Ends and forgets every registered tunnel.
void end_dashboard_tunnels_for_testing();

}  // namespace orvel
