// A dashboard's SSH tunnel from its start to the first answer of the dashboard
// through it, against `ssh -N -L` started by hand and polled until the same page
// answers. Both reach a loopback sshd whose client settings live in ~/.ssh, so
// the benchmark runs only in a home of its own:
//   unshare -m sh -c 'mount -t tmpfs tmpfs "$HOME" && mount -t tmpfs tmpfs /run &&
//     mkdir -m 755 /run/sshd && ORVEL_BENCH_FRESH_HOME=1 build/bench/dashboard_tunnel_bench'
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "agents/dashboard_route.h"
#include "agents/dashboard_tunnel.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/temp_folder.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace {

using namespace orvel;

struct Peers {
    testing::TempFolder folder{"orvel-tunnel-bench"};
    std::unique_ptr<testing::LoopbackSshd> sshd;
    testing::LoopbackHttpServer dashboard;
};

// Made once, and ended at exit so the server does not outlive the run.
Peers* peers() {
    static std::unique_ptr<Peers> made = [] {
        if (!std::getenv("ORVEL_BENCH_FRESH_HOME")) return std::unique_ptr<Peers>();
        auto p = std::make_unique<Peers>();
        p->sshd = std::make_unique<testing::LoopbackSshd>(p->folder.path(), ::getpwuid(::geteuid())->pw_dir,
                                                          "bench-box");
        p->dashboard.on("GET", "/ui", testing::LoopbackResponse::text(200, "dashboard"));
        return p;
    }();
    return made.get();
}

std::string dashboard_url(const Peers& p) { return "http://10.0.0.5:" + std::to_string(p.dashboard.port()) + "/ui"; }

void BM_DashboardTunnelToFirstAnswer(benchmark::State& state) {
    auto* p = peers();
    if (!p || !p->sshd->failure().empty()) return state.SkipWithError("needs ORVEL_BENCH_FRESH_HOME and sshd");
    const DashboardRecord dashboard{"dash-bench", "B", "r", std::nullopt, "", "", "", "", ""};
    for (auto _ : state) {
        auto route = open_dashboard_ssh_tunnel(dashboard, "bench-box", dashboard_url(*p));
        if (!route) return state.SkipWithError(route.error().c_str());
    }
    end_dashboard_tunnels_for_testing();
}

// The least the job needs: ssh forwarding a port, polled every 10 ms until the page answers.
void BM_HandMadeSshForwardToFirstAnswer(benchmark::State& state) {
    auto* p = peers();
    if (!p || !p->sshd->failure().empty()) return state.SkipWithError("needs ORVEL_BENCH_FRESH_HOME and sshd");
    int local_port = 47000;
    for (auto _ : state) {
        ++local_port;
        platform::ProcessSpec spec;
        spec.argv = {"ssh", "-N", "-T", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-L",
                     "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(p->dashboard.port()),
                     "bench-box"};
        auto process = platform::OwnedProcess::start_held(spec);
        if (!process || !(*process)->resume()) return state.SkipWithError("ssh did not start");
        const auto url = "http://127.0.0.1:" + std::to_string(local_port) + "/ui";
        while (true) {
            auto answer = platform::send({.url = url, .total_timeout = std::chrono::milliseconds{1'000}});
            if (answer && answer->status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        state.PauseTiming();
        (void)(*process)->terminate(std::chrono::milliseconds{200}, std::chrono::seconds{2});
        state.ResumeTiming();
    }
}

BENCHMARK(BM_DashboardTunnelToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)
    ->ReportAggregatesOnly(false)->UseRealTime();
BENCHMARK(BM_HandMadeSshForwardToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)
    ->UseRealTime();

}  // namespace
