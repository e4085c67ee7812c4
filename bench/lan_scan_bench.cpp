// The /24 sweep of the local network scan with 1, 4 and 16 workers, against a
// bare non-blocking connect sweep of the same 253 addresses and nine ports from
// one thread. Runs in network namespaces of its own (re-executed under
// `unshare -n` as root): this computer at 192.168.77.1, every other address of
// the /24 on the far end of a veth pair, refusing at once, three of them with
// listeners. Without namespaces the benchmarks skip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/local_network_scan.h"
#include "bench_network_namespace.h"
#include "fixtures/lan_hosts_namespace.h"

namespace {

constexpr const char* kInBenchNamespace = "ORVEL_BENCH_IN_LAN_NAMESPACE";

// Re-runs this program in a fresh network namespace before the benchmarks start.
struct EnterNamespace {
    EnterNamespace() { orvel::bench::enter_network_namespace(kInBenchNamespace); }
} enter_namespace;

orvel::testing::LanHostsNamespace* network() {
    static std::unique_ptr<orvel::testing::LanHostsNamespace> made = [] {
        std::unique_ptr<orvel::testing::LanHostsNamespace> out;
        if (!std::getenv(kInBenchNamespace)) return out;
        std::vector<std::string> addresses;
        for (int host = 2; host <= 254; ++host) addresses.push_back("192.168.77." + std::to_string(host) + "/24");
        out = std::make_unique<orvel::testing::LanHostsNamespace>(
            "192.168.77.1/24", "192.168.77.254", addresses,
            std::vector<orvel::testing::LanHostListener>{{"192.168.77.10", 22, "SSH-2.0-OpenSSH_9.2\r\n"},
                                                        {"192.168.77.20", 3001, ""},
                                                        {"192.168.77.30", 80, ""}},
            "/dev/null");
        if (!out->failure().empty()) out.reset();
        return out;
    }();
    return made.get();
}

std::vector<orvel::Ipv4Address> sweep_hosts() { return orvel::list_lan_scan_hosts({192, 168, 77, 1}); }

void BM_ScanWorkers(benchmark::State& state) {
    if (!network()) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const auto hosts = sweep_hosts();
    auto seams = orvel::system_lan_scan_seams();
    seams.max_workers = static_cast<std::size_t>(state.range(0));
    std::size_t found = 0;
    for (auto _ : state) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto sweep = orvel::run_local_network_scan_workers(hosts, flag, "bench", seams,
                                                           [](std::string_view, std::string) {});
        if (!sweep) {
            state.SkipWithError(sweep.error().c_str());
            return;
        }
        found = sweep->candidates.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["candidates"] = static_cast<double>(found);
    state.counters["connects"] = static_cast<double>(hosts.size() * orvel::kLanScanPorts.size());
}
BENCHMARK(BM_ScanWorkers)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Every connect of a batch started at once from one thread, then each answer
// taken from epoll as it comes: the least the sweep needs from the network stack.
void BM_BareConnectSweep(benchmark::State& state) {
    if (!network()) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const auto hosts = sweep_hosts();
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    // In batches, so the open sockets stay under the usual limit of 1,024 descriptors.
    constexpr std::size_t kHostsPerBatch = 56;
    std::size_t open = 0;
    for (auto _ : state) {
        open = 0;
        for (std::size_t first = 0; first < hosts.size(); first += kHostsPerBatch) {
            std::size_t pending = 0;
            for (std::size_t at = first; at < std::min(hosts.size(), first + kHostsPerBatch); ++at)
                for (const auto port : orvel::kLanScanPorts) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    sockaddr_in remote{};
                    remote.sin_family = AF_INET;
                    remote.sin_port = htons(port);
                    std::memcpy(&remote.sin_addr.s_addr, hosts[at].data(), 4);
                    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
                        ++open;
                        ::close(fd);
                    } else if (errno == EINPROGRESS) {
                        epoll_event event{};
                        event.events = EPOLLOUT;
                        event.data.fd = fd;
                        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
                        ++pending;
                    } else {
                        ::close(fd);
                    }
                }
            std::array<epoll_event, 256> ready;
            while (pending > 0) {
                const int count = ::epoll_wait(poller, ready.data(), ready.size(), 90);
                if (count <= 0) break;  // what is left timed out; closing it removes it from epoll
                for (int i = 0; i < count; ++i) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    if (::getsockopt(ready[i].data.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) ++open;
                    ::close(ready[i].data.fd);
                    --pending;
                }
            }
            if (pending > 0) state.SkipWithError("a connect gave no answer within 90 ms");
        }
        benchmark::DoNotOptimize(open);
    }
    ::close(poller);
    state.counters["open"] = static_cast<double>(open);
}
BENCHMARK(BM_BareConnectSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
