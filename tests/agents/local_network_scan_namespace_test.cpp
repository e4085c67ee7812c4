// scan_local_network through the command dispatcher over a real /24: this
// computer at 192.168.77.1 in the test's own network namespace, three hosts with
// listeners in another, joined by a veth pair. Skips where namespaces cannot be
// made; never touches the host's network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netdb.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <filesystem>

#include "agents/active_lan_address.h"
#include "agents/lan_host_names.h"
#include "core/shell_single_quote.h"
#include "commands/fake_command_shell.h"
#include "fixtures/lan_hosts_namespace.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel::lan_scan_namespace_test {
namespace {

using nlohmann::json;

constexpr const char* kInScanNamespace = "ORVEL_TEST_IN_LAN_SCAN_NAMESPACE";
const std::string kSshGreeting = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";

std::vector<testing::LanHostListener> three_hosts() {
    return {{"192.168.77.10", 22, kSshGreeting},
            {"192.168.77.10", 3001, "HTTP/1.1 200 OK\r\n\r\n"},
            {"192.168.77.20", 80, "HTTP/1.1 200 OK\r\n\r\n"},
            {"192.168.77.30", 9119, ""},
            {"192.168.77.30", 32080, ""}};
}

class LanScanInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(kInScanNamespace)) GTEST_SKIP() << "runs inside a private network namespace only";
        std::filesystem::create_directories(workspace());
        const auto initialized = initialize_workspace(workspace());
        ASSERT_TRUE(initialized.has_value()) << initialized.error();
    }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }

    // Starts the scan and waits for its reply (a full sweep takes some seconds).
    CommandReply scan(std::unique_ptr<testing::CommandHarness>& harness, const std::string& id,
                               const std::function<void()>& meanwhile = {}) {
        const auto before = harness->replies.entries().size();
        harness->dispatcher.dispatch("scan_local_network", json{{"scanId", id}}.dump(), "main",
                                     harness->replies.callback("scan"));
        if (meanwhile) meanwhile();
        // The calls made meanwhile reply in the same log.
        for (auto expected = before + 1; harness->replies.wait_for(expected, std::chrono::seconds{90}); ++expected)
            for (const auto& entry : harness->replies.entries())
                if (entry.tag == "scan") return entry.reply;
        ADD_FAILURE() << "the scan did not answer";
        return {true, "\"no answer\""};
    }

    std::vector<nlohmann::ordered_json> progress(testing::CommandHarness& harness) {
        std::lock_guard lock(harness.shell.sink.mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : harness.shell.sink.events)
            if (name == "local-network-scan-progress") out.push_back(nlohmann::ordered_json::parse(payload));
        return out;
    }

    testing::TempFolder folder_{"orvel-lan-scan"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    testing::ScopedEnvironment home_{"HOME", folder_.path().string()};
    platform::ScopedCredentialStoreForTesting store_{std::make_shared<platform::MemoryCredentialStore>()};
};

TEST_F(LanScanInNamespace, FindsTheHostsOfTheNetwork) {
    testing::LanHostsNamespace network("192.168.77.1/24", "192.168.77.254",
                                       {"192.168.77.10/24", "192.168.77.20/24", "192.168.77.30/24"}, three_hosts(),
                                       folder_.path() / "connections.log", testing::lan_77_refusing_all_but_sixteen());
    ASSERT_EQ(network.failure(), "");
    auto harness = std::make_unique<testing::CommandHarness>();
    const auto reply = scan(harness, "scan-77");
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto result = json::parse(reply.json);
    EXPECT_EQ(result["scanId"], "scan-77");
    EXPECT_EQ(result["localAddress"], "192.168.77.1");
    EXPECT_EQ(result["subnet"], "192.168.77.0/24");
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["totalHosts"], 253);
    EXPECT_EQ(result["scannedHosts"], 253);
    const json expected = json::parse(R"([
        {"address":"192.168.77.10","hostname":null,"hostnameSource":null,"openPorts":[22,3001],
         "evidence":["tcp/22 SSH","tcp/3001 OpenHands/dashboard"]},
        {"address":"192.168.77.20","hostname":null,"hostnameSource":null,"openPorts":[80],"evidence":["tcp/80 HTTP"]},
        {"address":"192.168.77.30","hostname":null,"hostnameSource":null,"openPorts":[9119,32080],
         "evidence":["tcp/9119 Hermes","tcp/32080 Agent Zero"]}])");
    EXPECT_EQ(result["candidates"], expected);
    EXPECT_TRUE(reply.json.starts_with(R"({"scanId":"scan-77","localAddress":"192.168.77.1","subnet":)")) << reply.json;

    const auto events = progress(*harness);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["status"], "scanning");
    int completes = 0;
    for (const auto& event : events) completes += event["status"] == "complete";
    EXPECT_EQ(completes, 1);
    EXPECT_EQ(events.back().dump(),
              R"({"scanId":"scan-77","status":"complete","scannedHosts":253,"totalHosts":253,"candidateCount":3})");

    auto db = open_workspace_db(workspace()).value();
    const auto receipt = db.query_one("SELECT target || '|' || result FROM receipts WHERE action = 'Local Network "
                                      "Discovery'",
                                      [](const db::Statement& row) -> Result<std::string> {
                                          return row.column<std::string>(0);
                                      });
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, "192.168.77.0/24|complete; 3 candidates");
}

TEST_F(LanScanInNamespace, ACancelEndsTheSweepEarly) {
    testing::LanHostsNamespace network("192.168.77.1/24", "192.168.77.254",
                                       {"192.168.77.10/24", "192.168.77.20/24", "192.168.77.30/24"}, three_hosts(),
                                       folder_.path() / "connections.log");
    ASSERT_EQ(network.failure(), "");
    auto harness = std::make_unique<testing::CommandHarness>();
    std::size_t events_at_cancel = 0;
    const auto reply = scan(harness, "to-cancel", [&] {
        // The first event goes out as the sweep starts, and probing the 250 silent
        // addresses takes seconds: cancelled now, the sweep cannot have finished.
        ASSERT_TRUE(orvel::testing::wait_until([&] { return !progress(*harness).empty(); }))
            << "the sweep sent no event";
        const auto cancel = harness->call("cancel_local_network_scan", json{{"scanId", "to-cancel"}}.dump());
        events_at_cancel = progress(*harness).size();
        ASSERT_FALSE(cancel.is_error) << cancel.json;
        EXPECT_EQ(cancel.json, R"({"ok":true,"scanId":"to-cancel","cancelled":true})");
    });
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto result = json::parse(reply.json);
    EXPECT_EQ(result["status"], "cancelled");
    EXPECT_LT(result["scannedHosts"].get<int>(), 253);
    EXPECT_TRUE(result["proof"].get<std::string>().ends_with("\ncancelled=true"));
    const auto events = progress(*harness);
    std::vector<std::string> statuses;
    for (const auto& event : events) statuses.push_back(event["status"]);
    // Whether a "cancelling" event shows depends on when the sweep's workers end;
    // the order does not: scanning*, cancelling*, then one cancelled.
    const auto text = ::testing::PrintToString(statuses);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "cancelled") << text;
    const auto first_not_scanning = std::find_if(statuses.begin(), statuses.end(),
                                                 [](const std::string& status) { return status != "scanning"; });
    EXPECT_TRUE(std::all_of(first_not_scanning, statuses.end() - 1,
                            [](const std::string& status) { return status == "cancelling"; }))
        << text;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "cancelled"), 1) << text;
    // Past the cancel only the event already being sent can still say scanning.
    for (std::size_t i = events_at_cancel + 1; i < statuses.size(); ++i)
        EXPECT_NE(statuses[i], "scanning") << i << " in " << text;
    EXPECT_EQ(events.back()["scannedHosts"], result["scannedHosts"]);

    const auto late = harness->call("cancel_local_network_scan", json{{"scanId", "to-cancel"}}.dump());
    EXPECT_EQ(late.json, R"({"ok":true,"scanId":"to-cancel","cancelled":false})");
    auto db = open_workspace_db(workspace()).value();
    const auto results = db.query_all("SELECT result FROM receipts WHERE action = 'Cancel Network Scan' ORDER BY rowid",
                                      [](const db::Statement& row) -> Result<std::string> {
                                          return row.column<std::string>(0);
                                      });
    EXPECT_EQ(results.value(), (std::vector<std::string>{"cancellation requested", "scan already finished"}));
}

TEST_F(LanScanInNamespace, APublicAddressIsNoLocalNetwork) {
    testing::LanHostsNamespace network("203.0.113.5/24", "203.0.113.254", {"203.0.113.10/24"},
                                       {{"203.0.113.10", 22, kSshGreeting}}, folder_.path() / "connections.log");
    ASSERT_EQ(network.failure(), "");
    auto harness = std::make_unique<testing::CommandHarness>();
    const auto reply = scan(harness, " a b ");
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto result = json::parse(reply.json);
    EXPECT_TRUE(std::regex_match(result["scanId"].get<std::string>(), std::regex("network-scan-[0-9a-f]{32}")))
        << result["scanId"];
    EXPECT_EQ(result["status"], "local network unavailable");
    EXPECT_EQ(result["localAddress"], "");
    EXPECT_EQ(result["totalHosts"], 0);
    EXPECT_TRUE(result["proof"].get<std::string>().ends_with(
        "error=The active address 203.0.113.5 is not a private LAN IPv4 route."))
        << result["proof"];
    EXPECT_TRUE(progress(*harness).empty());
    EXPECT_TRUE(network.connections().empty()) << network.connections().front();
    auto db = open_workspace_db(workspace()).value();
    const auto receipt = db.query_one("SELECT target || '|' || result FROM receipts WHERE action = 'Local Network "
                                      "Discovery'",
                                      [](const db::Statement& row) -> Result<std::string> {
                                          return row.column<std::string>(0);
                                      });
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, "active LAN|local network unavailable; 0 candidates");
}

TEST_F(LanScanInNamespace, AStalledResolverCostsOnlyItsBound) {
    // The resolver's only name server is an address of the network where no host
    // answers, so an unbounded look-up waits for its own time-outs (a minute); the
    // bounds below leave a loaded machine seconds and still prove that.
    testing::LanHostsNamespace network("192.168.77.1/24", "192.168.77.254", {"192.168.77.10/24"},
                                       {{"192.168.77.10", 22, kSshGreeting}}, folder_.path() / "connections.log");
    ASSERT_EQ(network.failure(), "");
    auto unbounded_done = std::make_shared<std::atomic<bool>>(false);
    std::thread([unbounded_done] {
        addrinfo* found = nullptr;
        if (::getaddrinfo("stalled-name", "0", nullptr, &found) == 0) ::freeaddrinfo(found);
        unbounded_done->store(true);
    }).detach();
    const auto lookups = system_lan_name_lookups(std::chrono::milliseconds{500});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(lookups.forward("stalled-name").empty());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds{450});
    EXPECT_LT(took, std::chrono::seconds{10});
    EXPECT_FALSE(unbounded_done->load()) << "the resolver did not stall: the bound was not exercised";
    const auto reverse_started = std::chrono::steady_clock::now();
    EXPECT_EQ(lookups.reverse({192, 168, 77, 10}), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - reverse_started, std::chrono::seconds{10});
}

TEST(LanScanNamespaces, RunInAPrivateNetworkNamespace) {
    if (std::getenv(kInScanNamespace)) GTEST_SKIP();
    if (!testing::lan_hosts_namespaces_available()) GTEST_SKIP() << "needs root and network namespaces";
    // A name server that never answers, for the case of a stalled resolver.
    testing::TempFolder folder{"orvel-lan-scan-resolver"};
    const auto resolv = folder.path() / "resolv.conf";
    std::ofstream(resolv) << "nameserver 192.168.77.99\noptions timeout:30 attempts:2\n";
    EXPECT_TRUE(testing::rerun_self({.filter = "LanScanInNamespace.*",
                                     .marker = kInScanNamespace,
                                     .isolate_network = true,
                                     .prelude = "mount --bind " + shell_single_quote(resolv.string()) +
                                                " /etc/resolv.conf"}));
}

}  // namespace
}  // namespace orvel::lan_scan_namespace_test
