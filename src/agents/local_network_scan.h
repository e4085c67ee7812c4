#pragma once
// The sweep of this computer's /24 network: short TCP connection attempts to a
// fixed list of ports on every other address, the hosts that answered named and
// reported. Nothing but connection attempts and name look-ups leaves.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/lan_host_names.h"
#include "core/lan_scan.h"
#include "core/result.h"

namespace orvel {

inline constexpr std::array<std::uint16_t, 9> kLanScanPorts{22, 80, 443, 3000, 3001, 3389, 9119, 19789, 32080};
inline constexpr std::chrono::milliseconds kLanConnectLimit{90};
inline constexpr std::size_t kMaxLanScanWorkers = 16;
inline constexpr std::string_view kLanScanProgressEvent = "local-network-scan-progress";

// "tcp/<port> <label>" for each port, in order.
std::vector<std::string> label_service_ports(const std::vector<std::uint16_t>& ports);

// The trimmed id when it is 1-100 bytes of ASCII letters, digits, '.', '-' and
// '_'; otherwise a fresh "network-scan-<32 hex>".
std::string normalize_network_scan_id(std::string_view id);

// One non-blocking connect, given up after `limit`.
bool tcp_port_accepts(const Ipv4Address& address, std::uint16_t port, std::chrono::milliseconds limit);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Scan id to the running scan's cancel flag.
class LocalNetworkScanRegistry {
public:
    static LocalNetworkScanRegistry& process();
    // Replaces an entry of the same id.
    void insert(const std::string& id, CancelFlag flag);
    // Removes the entry only while it holds this scan's flag: a later scan of the
    // same id stays cancellable.
    void remove(const std::string& id, const CancelFlag& flag);
    // Sets the flag of a registered id; whether there was one.
    bool cancel(const std::string& id);

private:
    std::mutex mutex_;
    std::map<std::string, CancelFlag, std::less<>> flags_;
};

struct LanScanSeams {
    std::function<Result<Ipv4Address>()> active_address;
    std::function<bool(const Ipv4Address&, std::uint16_t)> connect;
    std::vector<std::uint16_t> ports{kLanScanPorts.begin(), kLanScanPorts.end()};
    std::chrono::milliseconds progress_interval{100};
    std::size_t max_workers = kMaxLanScanWorkers;  // 1 to 16
    LanNameLookups names;
};
// The real network: the routed address, 90 ms connects, the system resolver.
LanScanSeams system_lan_scan_seams();

using LanScanEmit = std::function<void(std::string_view event, std::string payload)>;

struct LanSweep {
    std::vector<LanScanCandidate> candidates;
    std::size_t scanned = 0;
};

// min(max(hosts, 1), max_workers) workers share the list through one counter; progress
// is sent at once and then every interval while any worker runs, the final
// "complete" or "cancelled" once after they all ended.
Result<LanSweep> run_local_network_scan_workers(const std::vector<Ipv4Address>& hosts, const CancelFlag& flag,
                                                const std::string& scan_id, const LanScanSeams& seams,
                                                const LanScanEmit& emit);

struct LocalNetworkScan {
    std::string scan_id;
    std::string local_address;
    std::string subnet;
    std::string status;
    std::size_t scanned_hosts = 0;
    std::size_t total_hosts = 0;
    std::vector<LanScanCandidate> candidates;
    std::string proof;
    std::string timestamp;
};

// Runs a job on the blocking pool and waits; an error when it did not finish.
using RunBlocking = std::function<Status(std::function<void()>)>;

struct LanScanRequest {
    std::string scan_id;  // as sent
    std::string timestamp;
    LanScanSeams seams;
    LanScanEmit emit;
    RunBlocking run_blocking;
    // SSH targets of the saved machines, read after the sweep; none when unreadable.
    std::function<std::vector<std::string>()> known_ssh_targets;
    std::string ssh_config_text;
    LocalNetworkScanRegistry* registry = &LocalNetworkScanRegistry::process();
};

// From the address to the named candidates and the proof; the receipt is the caller's.
Result<LocalNetworkScan> scan_local_network(const LanScanRequest& request);

// Ascending by the address as a 32-bit number, unparsable ones last, ties by text.
void sort_lan_candidates(std::vector<LanScanCandidate>& candidates);

}  // namespace orvel
