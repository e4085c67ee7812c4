#include "agents/dashboard_tunnel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "agents/local_network_scan.h"
#include "core/poisonable_mutex.h"
#include "platform/process.h"

namespace orvel {

namespace {

using DashboardTunnels = std::map<std::string, std::unique_ptr<platform::OwnedProcess>, std::less<>>;

Poisonable<DashboardTunnels>& tunnel_registry() {
    static Poisonable<DashboardTunnels> registry("dashboard tunnel registry");
    return registry;
}

void end_dashboard_tunnel(platform::OwnedProcess& process) {
    (void)process.terminate(std::chrono::milliseconds{500}, std::chrono::seconds{3});
}

// A port the system has free now; ssh binds it moments later, and
// ExitOnForwardFailure turns a port lost meanwhile into an early exit.
Result<int> allocate_local_tunnel_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("Unable to allocate a local tunnel port: " + platform::errno_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        const int error = errno;
        ::close(fd);
        return fail("Unable to allocate a local tunnel port: " + platform::errno_text(error));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        return fail("Unable to read allocated local tunnel port: " + platform::errno_text(error));
    }
    ::close(fd);
    return static_cast<int>(ntohs(address.sin_port));
}

}  // namespace

Result<DashboardRoute> open_dashboard_ssh_tunnel(const DashboardRecord& dashboard, std::string_view target,
                                                 std::string_view original_url, const DashboardTunnelLimits& limits) {
    auto parsed = parse_url(original_url);
    if (!parsed) return fail("Dashboard URL is invalid and cannot be tunneled: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail("Only HTTP and HTTPS dashboards can be routed through ORVEL tunnels.");
    const auto remote_port = url_port_or_default(*parsed);
    if (!remote_port) return fail("Dashboard URL must include or imply a port before ORVEL can tunnel it.");
    const int local_port = TRY(allocate_local_tunnel_port());

    const auto local_url =
        fmt::format("{}://127.0.0.1:{}{}", parsed->scheme, local_port, url_path_and_query(*parsed));
    const auto remote_target = fmt::format("127.0.0.1:{}", *remote_port);
    // The dashboard URL's host is never used: the forward always ends on the machine itself.
    const auto forward = fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, *remote_port);

    platform::ProcessSpec spec;
    spec.argv = {"ssh", "-N", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o",
                 "ExitOnForwardFailure=yes", "-o", "NumberOfPasswordPrompts=0", "-o",
                 "StrictHostKeyChecking=accept-new", "-L", forward, std::string(target)};
    // Nothing reads a tunnel's output: a pipe would fill with its log and stall it.
    spec.streams_to_null = true;
    auto started = platform::OwnedProcess::start_held(spec);
    if (!started) return fail(fmt::format("Unable to start SSH tunnel for {}: {}", target, started.error()));
    auto process = std::move(*started);
    if (auto resumed = process->resume(); !resumed)
        return fail(fmt::format("Unable to start SSH tunnel for {}: {}", target, resumed.error()));

    std::this_thread::sleep_for(limits.startup_wait);
    auto exited = process->poll_exit();
    if (!exited) return fail("Unable to verify SSH tunnel startup: " + exited.error());
    if (*exited) return fail(fmt::format("SSH tunnel exited before it was ready: exit code: {}", **exited));
    // ssh opens the local port only once it has logged in, which a slow machine
    // or link takes longer than the start-up wait for; the dashboard is asked
    // once the port is open.
    const auto listen_deadline = std::chrono::steady_clock::now() + limits.listen_within;
    while (!tcp_port_accepts({127, 0, 0, 1}, static_cast<std::uint16_t>(local_port), std::chrono::milliseconds{500}) &&
           std::chrono::steady_clock::now() < listen_deadline) {
        exited = process->poll_exit();
        if (!exited) return fail("Unable to verify SSH tunnel startup: " + exited.error());
        if (*exited) return fail(fmt::format("SSH tunnel exited before it was ready: exit code: {}", **exited));
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }

    if (!probe_dashboard_url(local_url, limits.probe)) {
        end_dashboard_tunnel(*process);
        return fail(fmt::format("SSH tunnel opened, but the remote dashboard did not answer at {}.", remote_target));
    }

    {
        auto tunnels = tunnel_registry().lock();
        if (!tunnels) {
            end_dashboard_tunnel(*process);
            return fail("Unable to lock dashboard tunnel registry.");
        }
        auto& slot = (**tunnels)[dashboard.id];
        if (slot) end_dashboard_tunnel(*slot);
        slot = std::move(process);
    }

    DashboardRoute route;
    route.url = local_url;
    route.route_mode = "session-tunnel";
    route.status = "session tunnel active";
    route.remote_target = remote_target;
    route.proof = fmt::format(
        "ssh_target={}\nmode=managed ssh local-forward\nsudo=false\npassword_used=false\noriginal_url={}\n"
        "local_url={}\nremote_target={}\nlocal_port={}",
        target, original_url, local_url, remote_target, local_port);
    return route;
}

std::optional<int> dashboard_tunnel_pid_for_testing(std::string_view dashboard_id) {
    auto tunnels = tunnel_registry().lock();
    if (!tunnels) return std::nullopt;
    const auto found = (*tunnels)->find(dashboard_id);
    if (found == (*tunnels)->end() || !found->second) return std::nullopt;
    return found->second->pid();
}

void end_dashboard_tunnels_for_testing() {
    DashboardTunnels ended;
    if (auto tunnels = tunnel_registry().lock()) ended.swap(**tunnels);
    for (auto& [id, process] : ended)
        if (process) end_dashboard_tunnel(*process);
}

}  // namespace orvel
