#include "agents/local_network_scan.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/active_lan_address.h"
#include "core/ids.h"
#include "core/process_exit.h"
#include "core/text.h"

namespace orvel {

namespace {

std::string_view port_label(std::uint16_t port) {
    switch (port) {
    case 22: return "SSH";
    case 80: return "HTTP";
    case 443: return "HTTPS";
    case 3000:
    case 3001: return "OpenHands/dashboard";
    case 3389: return "RDP";
    case 9119: return "Hermes";
    case 19789: return "OpenClaw";
    case 32080: return "Agent Zero";
    default: return "service";
    }
}

std::string progress_payload(const std::string& scan_id, std::string_view status, std::size_t scanned,
                             std::size_t total, std::size_t candidates) {
    nlohmann::ordered_json payload;
    payload["scanId"] = scan_id;
    payload["status"] = status;
    payload["scannedHosts"] = scanned;
    payload["totalHosts"] = total;
    payload["candidateCount"] = candidates;
    return payload.dump();
}

std::string join_name_sources(const std::vector<LanScanCandidate>& candidates, std::size_t& named) {
    std::string sources;
    named = 0;
    for (const auto& candidate : candidates) {
        if (!candidate.hostname) continue;
        ++named;
        if (!sources.empty()) sources += ", ";
        sources += candidate.address + "=" + *candidate.hostname + " via " +
                   candidate.hostname_source.value_or("unknown");
    }
    return sources.empty() ? "none" : sources;
}

constexpr std::string_view kProofHead = "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\n";

}  // namespace

std::vector<std::string> label_service_ports(const std::vector<std::uint16_t>& ports) {
    std::vector<std::string> lines;
    for (const auto port : ports) lines.push_back("tcp/" + std::to_string(port) + " " + std::string(port_label(port)));
    return lines;
}

std::string normalize_network_scan_id(std::string_view id) {
    const auto trimmed = trim_unicode_whitespace(id);
    const bool fits = !trimmed.empty() && trimmed.size() <= 100 &&
                      std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == '-' || c == '_';
                      });
    return fits ? std::string(trimmed) : "network-scan-" + new_uuid_v4_hex();
}

bool tcp_port_accepts(const Ipv4Address& address, std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    std::memcpy(&remote.sin_addr.s_addr, address.data(), 4);
    bool open = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 1) {
                int error = 0;
                socklen_t length = sizeof error;
                open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return open;
}

LocalNetworkScanRegistry& LocalNetworkScanRegistry::process() {
    static LocalNetworkScanRegistry registry;
    return registry;
}

void LocalNetworkScanRegistry::insert(const std::string& id, CancelFlag flag) {
    std::lock_guard lock(mutex_);
    flags_[id] = std::move(flag);
}

void LocalNetworkScanRegistry::remove(const std::string& id, const CancelFlag& flag) {
    std::lock_guard lock(mutex_);
    if (const auto found = flags_.find(id); found != flags_.end() && found->second == flag) flags_.erase(found);
}

bool LocalNetworkScanRegistry::cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = flags_.find(id);
    if (found == flags_.end()) return false;
    found->second->store(true);
    return true;
}

LanScanSeams system_lan_scan_seams() {
    return {.active_address = [] { return detect_active_lan_address(); },
            .connect = [](const Ipv4Address& address,
                          std::uint16_t port) { return tcp_port_accepts(address, port, kLanConnectLimit); },
            .names = system_lan_name_lookups()};
}

Result<LanSweep> run_local_network_scan_workers(const std::vector<Ipv4Address>& hosts, const CancelFlag& flag,
                                                const std::string& scan_id, const LanScanSeams& seams,
                                                const LanScanEmit& emit) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> scanned{0};
    std::atomic<std::size_t> active{0};
    std::mutex found_mutex;
    std::vector<LanScanCandidate> found;
    const auto worker = [&] {
        while (!flag->load()) {
            const auto index = next.fetch_add(1);
            if (index >= hosts.size()) break;
            const auto open = collect_open_ports(
                seams.ports, [&](std::uint16_t port) { return seams.connect(hosts[index], port); });
            if (!open.empty()) {
                LanScanCandidate candidate{format_ipv4(hosts[index]), std::nullopt, std::nullopt, open,
                                           label_service_ports(open)};
                std::lock_guard lock(found_mutex);
                found.push_back(std::move(candidate));
            }
            scanned.fetch_add(1);
        }
        active.fetch_sub(1);
    };
    const auto limit = std::clamp<std::size_t>(seams.max_workers, 1, kMaxLanScanWorkers);
    const auto count = std::min(std::max<std::size_t>(hosts.size(), 1), limit);
    std::vector<std::thread> threads;
    std::string start_failure;
    for (std::size_t i = 0; i < count; ++i) {
        active.fetch_add(1);
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error& error) {
            active.fetch_sub(1);
            start_failure = std::string("failed to spawn thread: ") + error.what();
            flag->store(true);  // the started workers stop after their host
            break;
        }
    }
    const auto candidate_count = [&] {
        std::lock_guard lock(found_mutex);
        return found.size();
    };
    while (active.load() > 0) {
        emit(kLanScanProgressEvent, progress_payload(scan_id, flag->load() ? "cancelling" : "scanning", scanned.load(),
                                                     hosts.size(), candidate_count()));
        for (auto slept = std::chrono::milliseconds{0}; slept < seams.progress_interval && active.load() > 0;
             slept += std::chrono::milliseconds{5})
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        if (active.load() == 0) break;
    }
    for (auto& thread : threads) thread.join();
    if (!start_failure.empty()) return fail(start_failure);
    emit(kLanScanProgressEvent, progress_payload(scan_id, flag->load() ? "cancelled" : "complete", scanned.load(),
                                                 hosts.size(), found.size()));
    return LanSweep{std::move(found), scanned.load()};
}

void sort_lan_candidates(std::vector<LanScanCandidate>& candidates) {
    const auto key = [](const LanScanCandidate& candidate) -> std::uint64_t {
        const auto parsed = parse_ipv4(candidate.address);
        if (!parsed) return std::uint64_t{1} << 32;
        return (std::uint64_t{(*parsed)[0]} << 24) | ((*parsed)[1] << 16) | ((*parsed)[2] << 8) | (*parsed)[3];
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&key](const auto& a, const auto& b) {
        const auto ka = key(a);
        const auto kb = key(b);
        return ka != kb ? ka < kb : a.address < b.address;
    });
}

Result<LocalNetworkScan> scan_local_network(const LanScanRequest& request) {
    LocalNetworkScan scan;
    scan.scan_id = normalize_network_scan_id(request.scan_id);
    scan.timestamp = request.timestamp;
    const auto address = request.seams.active_address();
    if (!address) {
        scan.status = "local network unavailable";
        scan.proof = std::string(kProofHead) + "result=local network unavailable\nerror=" + address.error();
        return scan;
    }
    scan.local_address = format_ipv4(*address);
    scan.subnet = format_lan_scan_cidr(*address);
    const auto hosts = list_lan_scan_hosts(*address);
    scan.total_hosts = hosts.size();

    auto flag = std::make_shared<std::atomic<bool>>(false);
    request.registry->insert(scan.scan_id, flag);
    // A quit ends the scan after the hosts being tried, as a cancel does.
    const StopAtExit stop_at_exit([flag] { flag->store(true); });
    struct Unregister {
        LocalNetworkScanRegistry* registry;
        const std::string& id;
        const CancelFlag& flag;
        ~Unregister() { registry->remove(id, flag); }
    };
    Result<LanSweep> sweep = fail("the job did not run");
    {
        const Unregister unregister{request.registry, scan.scan_id, flag};
        const auto ran = request.run_blocking([&] {
            sweep = run_local_network_scan_workers(hosts, flag, scan.scan_id, request.seams, request.emit);
        });
        if (!ran) return fail("Local network scan worker failed: " + ran.error());
        if (!sweep) return fail("Local network scan worker failed: " + sweep.error());
    }
    scan.candidates = std::move(sweep->candidates);
    scan.scanned_hosts = sweep->scanned;
    sort_lan_candidates(scan.candidates);

    const auto known = request.known_ssh_targets ? request.known_ssh_targets() : std::vector<std::string>{};
    Status named = fail("the job did not run");
    const auto ran = request.run_blocking([&] {
        named = resolve_lan_host_names(scan.candidates, request.ssh_config_text, known, request.seams.names);
    });
    if (!ran) return fail("Local network naming worker failed: " + ran.error());
    if (!named) return fail("Local network naming worker failed: " + named.error());

    const bool cancelled = flag->load();
    scan.status = cancelled ? "cancelled" : scan.candidates.empty() ? "no systems found" : "complete";
    std::size_t named_count = 0;
    const auto sources = join_name_sources(scan.candidates, named_count);
    scan.proof = std::string(kProofHead) + "subnet=" + scan.subnet + "\nscanned_hosts=" +
                 std::to_string(scan.scanned_hosts) + "\ntotal_hosts=" + std::to_string(scan.total_hosts) +
                 "\ncandidates=" + std::to_string(scan.candidates.size()) + "\nnamed_candidates=" +
                 std::to_string(named_count) + "\nname_sources=" + sources + "\ncancelled=" +
                 (cancelled ? "true" : "false");
    return scan;
}

}  // namespace orvel
