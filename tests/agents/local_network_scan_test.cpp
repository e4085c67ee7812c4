// The local network scan with its network replaced: an injected LAN address and
// connect attempt, so the sweep, its events, cancellation and the registry are
// seen without a packet sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "agents/active_lan_address.h"
#include "agents/local_network_scan.h"
#include "core/text.h"
#include "fixtures/wait_until.h"

namespace orvel::local_network_scan_test {
namespace {

using nlohmann::json;

struct RecordedEvents {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, nlohmann::ordered_json>> events;
    std::function<void(const nlohmann::ordered_json&)> on_event;

    LanScanEmit emit() {
        return [this](std::string_view name, std::string payload) {
            EXPECT_EQ(name, "local-network-scan-progress");
            auto parsed = nlohmann::ordered_json::parse(payload);
            {
                std::lock_guard lock(mutex);
                events.emplace_back(std::chrono::steady_clock::now(), parsed);
            }
            if (on_event) on_event(parsed);
        };
    }
    std::vector<std::string> statuses() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [at, event] : events) out.push_back(event["status"]);
        return out;
    }
};

Status run_here(std::function<void()> job) {
    job();
    return {};
}

LanScanSeams seams_with(Result<Ipv4Address> address, std::function<bool(const Ipv4Address&, std::uint16_t)> connect) {
    LanScanSeams seams;
    seams.active_address = [address] { return address; };
    seams.connect = std::move(connect);
    seams.names = {.forward = [](const std::string&) { return std::vector<Ipv4Address>{}; },
                   .reverse = [](const Ipv4Address&) { return std::optional<std::string>{}; }};
    return seams;
}

TEST(LocalNetworkScan, PortLabelsAndScanIds) {
    EXPECT_EQ(label_service_ports({22, 3001, 3389, 8080, 32080, 19789, 9119, 443, 80, 3000}),
              (std::vector<std::string>{"tcp/22 SSH", "tcp/3001 OpenHands/dashboard", "tcp/3389 RDP", "tcp/8080 service",
                                        "tcp/32080 Agent Zero", "tcp/19789 OpenClaw", "tcp/9119 Hermes",
                                        "tcp/443 HTTPS", "tcp/80 HTTP", "tcp/3000 OpenHands/dashboard"}));
    const std::regex fresh("network-scan-[0-9a-f]{32}");
    for (const std::string& kept : std::vector<std::string>{"scan-1", " scan_1.b ", "0b7e2c4e-5d3a-4f1e-9c2b-1a2b3c4d5e6f", std::string(100, 'a')})
        EXPECT_EQ(normalize_network_scan_id(kept), std::string(trim_unicode_whitespace(kept))) << kept;
    for (const std::string& replaced : std::vector<std::string>{"a b", "", "   ", std::string(101, 'a'), "\xC3\xA9", "a/b"})
        EXPECT_TRUE(std::regex_match(normalize_network_scan_id(replaced), fresh)) << replaced;
    EXPECT_NE(normalize_network_scan_id("a b"), normalize_network_scan_id("a b"));
}

TEST(LocalNetworkScan, OnlyPrivateAddressesAreALocalNetwork) {
    for (const auto* text : {"192.168.1.20", "10.0.0.1", "172.16.0.9", "172.31.255.254"})
        EXPECT_TRUE(check_active_lan_address(*parse_ipv4(text))) << text;
    for (const auto* text : {"127.0.0.1", "169.254.3.4", "100.64.0.1", "8.8.4.4", "203.0.113.5", "172.32.0.1",
                             "172.15.255.1", "192.169.0.1", "0.0.0.0"}) {
        const auto checked = check_active_lan_address(*parse_ipv4(text));
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error(), "The active address " + std::string(text) + " is not a private LAN IPv4 route.");
    }
    Ipv6Address v6{};
    v6[15] = 1;
    EXPECT_EQ(check_active_lan_address(v6).error(), "The active address ::1 is not a private LAN IPv4 route.");
}

TEST(LocalNetworkScan, CandidatesSortByAddressNumber) {
    std::vector<LanScanCandidate> candidates;
    for (const auto* address : {"192.168.1.100", "not-an-address", "192.168.1.10", "192.168.1.2"})
        candidates.push_back({address, std::nullopt, std::nullopt, {22}, {"tcp/22 SSH"}});
    sort_lan_candidates(candidates);
    std::vector<std::string> order;
    for (const auto& c : candidates) order.push_back(c.address);
    EXPECT_EQ(order, (std::vector<std::string>{"192.168.1.2", "192.168.1.10", "192.168.1.100", "not-an-address"}));
}

TEST(LocalNetworkScan, SweepsEveryOtherAddressOnceAndReports) {
    std::mutex mutex;
    std::multiset<std::string> probed_hosts;
    std::set<std::uint16_t> probed_ports;
    auto seams = seams_with(Ipv4Address{192, 168, 1, 20}, [&](const Ipv4Address& address, std::uint16_t port) {
        std::lock_guard lock(mutex);
        if (port == 22) probed_hosts.insert(format_ipv4(address));
        probed_ports.insert(port);
        if (address[3] == 7) return port == 3389;
        if (address[3] == 100 || address[3] == 9) return port == 22 || port == 3000;
        return false;
    });
    seams.progress_interval = std::chrono::milliseconds{100};
    RecordedEvents events;
    LanScanRequest request{.scan_id = "scan-1", .timestamp = "2026-01-01T00:00:00Z", .seams = seams,
                           .emit = events.emit(), .run_blocking = run_here};
    const auto scan = scan_local_network(request);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->local_address, "192.168.1.20");
    EXPECT_EQ(scan->subnet, "192.168.1.0/24");
    EXPECT_EQ(scan->total_hosts, 253u);
    EXPECT_EQ(scan->scanned_hosts, 253u);
    EXPECT_EQ(scan->status, "complete");
    EXPECT_EQ(probed_hosts.size(), 253u);
    EXPECT_EQ(probed_hosts.count("192.168.1.20"), 0u) << "this computer is not probed";
    EXPECT_EQ(std::set<std::string>(probed_hosts.begin(), probed_hosts.end()).size(), 253u) << "a host probed twice";
    EXPECT_EQ(probed_ports, (std::set<std::uint16_t>{22, 80, 443, 3000, 3001, 3389, 9119, 19789, 32080}));
    ASSERT_EQ(scan->candidates.size(), 3u);
    EXPECT_EQ(scan->candidates[0].address, "192.168.1.7");
    EXPECT_EQ(scan->candidates[0].evidence, (std::vector<std::string>{"tcp/3389 RDP"}));
    EXPECT_EQ(scan->candidates[1].address, "192.168.1.9");
    EXPECT_EQ(scan->candidates[2].address, "192.168.1.100");
    EXPECT_EQ(scan->candidates[2].open_ports, (std::vector<std::uint16_t>{22, 3000}));
    EXPECT_EQ(scan->candidates[2].evidence, (std::vector<std::string>{"tcp/22 SSH", "tcp/3000 OpenHands/dashboard"}));
    EXPECT_EQ(scan->proof,
              "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\nsubnet=192.168.1.0/24\n"
              "scanned_hosts=253\ntotal_hosts=253\ncandidates=3\nnamed_candidates=0\nname_sources=none\ncancelled=false");
    const auto statuses = events.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "complete");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "complete"), 1);
    const auto& last = events.events.back().second;
    EXPECT_EQ(last.dump(), R"({"scanId":"scan-1","status":"complete","scannedHosts":253,"totalHosts":253,"candidateCount":3})");
}

TEST(LocalNetworkScan, CancellingStopsTakingHosts) {
    std::atomic<int> probes{0};
    std::atomic<bool> cancel_sent{false};
    // Each host takes 135-225 ms, unevenly, so the workers are never in step; after
    // the cancel a port takes 300 ms, so the hosts still being probed outlast the
    // next progress event however the machine schedules its threads.
    auto seams = seams_with(Ipv4Address{10, 1, 2, 3}, [&](const Ipv4Address& address, std::uint16_t port) {
        ++probes;
        std::this_thread::sleep_for(cancel_sent ? std::chrono::milliseconds{300}
                                                : std::chrono::milliseconds{15 + address[3] * 7 % 11});
        return address[3] % 2 == 0 && port == 22;
    });
    RecordedEvents events;
    const std::string id = "cancel-me";
    events.on_event = [&](const nlohmann::ordered_json& event) {
        if (event["scannedHosts"].get<int>() >= 20 && !cancel_sent.exchange(true))
            LocalNetworkScanRegistry::process().cancel(id);
    };
    LanScanRequest request{.scan_id = id, .timestamp = "t", .seams = seams, .emit = events.emit(),
                           .run_blocking = run_here};
    const auto scan = scan_local_network(request);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->status, "cancelled");
    EXPECT_LT(scan->scanned_hosts, 253u);
    EXPECT_GE(scan->scanned_hosts, 20u);
    EXPECT_FALSE(scan->candidates.empty());
    EXPECT_EQ(probes.load(), static_cast<int>(scan->scanned_hosts) * 9) << "a host was probed past the cancel";
    EXPECT_TRUE(scan->proof.ends_with("\ncancelled=true"));
    const auto statuses = events.statuses();
    EXPECT_EQ(statuses.front(), "scanning");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "cancelling"), statuses.end());
    EXPECT_EQ(statuses.back(), "cancelled");
    // The first event goes out at once, the later ones about 100 ms apart.
    for (std::size_t i = 1; i + 1 < events.events.size(); ++i)
        EXPECT_GE(events.events[i].first - events.events[i - 1].first, std::chrono::milliseconds{95});
    EXPECT_FALSE(LocalNetworkScanRegistry::process().cancel(id)) << "the finished scan is still registered";
}

TEST(LocalNetworkScan, AReusedIdStaysCancellable) {
    // A second scan takes over the id of a running one; the first then ends first
    // and must not take the second's entry with it.
    std::promise<void> gate;
    const auto opened = gate.get_future().share();
    std::promise<void> first_probing, second_probing;
    std::atomic<bool> first_seen{false}, second_seen{false};
    auto gated = seams_with(Ipv4Address{10, 0, 0, 1}, [&](const Ipv4Address&, std::uint16_t) {
        if (!first_seen.exchange(true)) first_probing.set_value();
        opened.wait();
        return false;
    });
    auto slow = seams_with(Ipv4Address{10, 0, 1, 1}, [&](const Ipv4Address&, std::uint16_t) {
        if (!second_seen.exchange(true)) second_probing.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        return false;
    });
    RecordedEvents first_events, second_events;
    auto first = std::async(std::launch::async, [&] {
        return scan_local_network({.scan_id = "same", .timestamp = "t", .seams = gated, .emit = first_events.emit(),
                                   .run_blocking = run_here});
    });
    first_probing.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
        return scan_local_network({.scan_id = "same", .timestamp = "t", .seams = slow, .emit = second_events.emit(),
                                   .run_blocking = run_here});
    });
    second_probing.get_future().wait();
    gate.set_value();
    const auto ended = first.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, "no systems found");
    EXPECT_TRUE(LocalNetworkScanRegistry::process().cancel("same")) << "the running scan lost its entry";
    const auto cancelled = second.get();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_LT(cancelled->scanned_hosts, 253u);
}

TEST(LocalNetworkScan, WorkerCountFollowsTheHosts) {
    struct Case {
        std::size_t hosts;
        std::size_t max_workers;
        std::size_t threads;
    };
    for (const auto& c : std::vector<Case>{{253, 16, 16}, {253, 40, 16}, {253, 4, 4}, {3, 16, 3}, {0, 16, 0}}) {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        // A probe waits until every expected worker has probed, so a worker started
        // late still gets a host of its own.
        auto seams = seams_with(Ipv4Address{10, 0, 0, 1}, [&](const Ipv4Address&, std::uint16_t) {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            orvel::testing::wait_until([&] {
                std::lock_guard lock(mutex);
                return threads.size() >= c.threads;
            });
            return false;
        });
        seams.max_workers = c.max_workers;
        std::vector<Ipv4Address> hosts;
        for (std::size_t i = 0; i < c.hosts; ++i) hosts.push_back({10, 0, 0, static_cast<std::uint8_t>(i + 2)});
        const auto sweep = run_local_network_scan_workers(hosts, std::make_shared<std::atomic<bool>>(false), "w", seams,
                                                          [](std::string_view, std::string) {});
        ASSERT_TRUE(sweep);
        EXPECT_EQ(sweep->scanned, c.hosts);
        EXPECT_EQ(threads.size(), c.threads) << c.hosts << " hosts, at most " << c.max_workers;
    }
}

TEST(LocalNetworkScan, NoPrivateAddressMeansNoSweep) {
    std::atomic<int> probes{0};
    auto seams = seams_with(fail("The active address 203.0.113.5 is not a private LAN IPv4 route."),
                            [&](const Ipv4Address&, std::uint16_t) { return ++probes, true; });
    RecordedEvents events;
    const auto scan = scan_local_network(
        {.scan_id = "x", .timestamp = "t", .seams = seams, .emit = events.emit(), .run_blocking = run_here});
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->status, "local network unavailable");
    EXPECT_EQ(scan->subnet, "");
    EXPECT_EQ(scan->total_hosts, 0u);
    EXPECT_EQ(scan->proof, "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\n"
                           "result=local network unavailable\nerror=The active address 203.0.113.5 is not a private "
                           "LAN IPv4 route.");
    EXPECT_EQ(probes.load(), 0);
    EXPECT_TRUE(events.statuses().empty());
}

TEST(LocalNetworkScan, AFailedJobIsTheCommandsError) {
    auto seams = seams_with(Ipv4Address{10, 0, 0, 1}, [](const Ipv4Address&, std::uint16_t) { return false; });
    const auto scan = scan_local_network({.scan_id = "failing", .timestamp = "t", .seams = seams,
                                          .emit = [](std::string_view, std::string) {},
                                          .run_blocking = [](std::function<void()>) -> Status {
                                              return fail("did not finish: the blocking pool stopped");
                                          }});
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "Local network scan worker failed: did not finish: the blocking pool stopped");
    EXPECT_FALSE(LocalNetworkScanRegistry::process().cancel("failing")) << "a failed scan left its entry";
}

}  // namespace
}  // namespace orvel::local_network_scan_test
