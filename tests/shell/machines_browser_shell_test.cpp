// Machines and the local network scan through the orvel-os executable in its
// browser shell: a machine saved with its sudo password (which only the keyring
// holds), its status checked over a real sshd on loopback, and the /24 around
// this computer swept, its progress on the events stream. Runs in a child with
// a fresh home and /run, a keyring of its own and a network namespace where this
// computer is 192.168.77.1 with three hosts beside it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/lan_hosts_namespace.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "platform/process.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel::machines_browser_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kInMachinesNamespace = "ORVEL_TEST_IN_MACHINES_NAMESPACE";
constexpr std::string_view kPassword = "sudo-pw 7Hq2x";

// secret-tool's answer for the machine's entry, or nothing when it has none.
std::optional<std::string> keyring_password(const std::string& machine_id) {
    platform::ProcessSpec spec;
    spec.argv = {"secret-tool", "lookup", "service", "ORVEL_OS_MACHINE_SUDO", "user", "machine:" + machine_id + ":sudo"};
    std::string out;
    spec.on_stdout = [&out](std::string_view chunk) { out.append(chunk); };
    const auto ran = platform::run_process(spec);
    if (!ran || !ran->succeeded()) return std::nullopt;
    return out;
}

std::string every_byte_under(const fs::path& folder) {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            all += text.str();
        }
    return all;
}

TEST(MachinesThroughTheApp, SaveCheckAndScan) {
    if (!std::getenv(kInMachinesNamespace)) GTEST_SKIP() << "runs in its own namespaces and keyring only";
    testing::TempFolder root{"machines-shell"};
    testing::LanHostsNamespace network("192.168.77.1/24", "192.168.77.254",
                                       {"192.168.77.10/24", "192.168.77.20/24", "192.168.77.30/24"},
                                       {{"192.168.77.10", 22, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"},
                                        {"192.168.77.10", 3001, "HTTP/1.1 200 OK\r\n\r\n"},
                                        {"192.168.77.20", 443, ""},
                                        {"192.168.77.30", 19789, ""}},
                                       root.path() / "connections.log", testing::lan_77_refusing_all_but_sixteen());
    ASSERT_EQ(network.failure(), "");
    const fs::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(root.path(), home, "machine-box");
    ASSERT_EQ(sshd.failure(), "");

    auto environment = testing::own_folders_environment(root.path());
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment, root.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    const auto value = [&](const json& request) {
        auto answer = app.call(request, std::chrono::seconds{90});
        EXPECT_EQ(answer["ok"], true) << answer.dump() << app.standard_error();
        return answer["value"];
    };

    const auto saved = value({{"cmd", "save_machine"},
                              {"args", {{"input", {{"name", "Box"}, {"role", "worker"}, {"os", "Debian"},
                                                   {"sshHost", "ssh machine-box"}, {"accessPassword", kPassword},
                                                   {"tags", {"lab"}}}}}}});
    ASSERT_EQ(saved["machines"].size(), 1u) << saved.dump();
    const auto machine = saved["machines"][0];
    const std::string id = machine["id"];
    EXPECT_EQ(machine["sshHost"], "machine-box");
    EXPECT_EQ(machine["sudoAccess"], true);
    EXPECT_EQ(machine["status"], "configured");
    EXPECT_EQ(keyring_password(id), std::string(kPassword));

    const auto checked = value({{"cmd", "run_status_check"}, {"args", {{"machineId", id}}}});
    EXPECT_EQ(checked["machines"][0]["status"], "online") << checked["receipts"].dump();
    std::vector<std::string> check_results;
    for (const auto& receipt : checked["receipts"])
        if (receipt["action"] == "Machine Status Check") check_results.push_back(receipt["result"]);
    EXPECT_EQ(check_results, std::vector<std::string>{"ssh reachable"});

    // The events stream, then the scan.
    testing::RawConnection stream(port);
    ASSERT_TRUE(stream.is_open());
    stream.send_text("GET /__orvel/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\n\r\n");
    ASSERT_NE(stream.read_until(": connected").find(": connected"), std::string::npos);
    const auto scan = value({{"cmd", "scan_local_network"}, {"args", {{"scanId", "shell-scan"}}}});
    EXPECT_EQ(scan["status"], "complete");
    EXPECT_EQ(scan["subnet"], "192.168.77.0/24");
    EXPECT_EQ(scan["totalHosts"], 253);
    std::vector<std::string> found;
    for (const auto& candidate : scan["candidates"])
        found.push_back(candidate["address"].get<std::string>() + " " + candidate["evidence"].dump());
    EXPECT_EQ(found, (std::vector<std::string>{R"(192.168.77.10 ["tcp/22 SSH","tcp/3001 OpenHands/dashboard"])",
                                               R"(192.168.77.20 ["tcp/443 HTTPS"])",
                                               R"(192.168.77.30 ["tcp/19789 OpenClaw"])"}));
    const auto events = stream.read_until(R"("status":"complete")", testing::kPatience);
    EXPECT_NE(events.find("local-network-scan-progress"), std::string::npos) << events;
    EXPECT_NE(events.find(R"({"scanId":"shell-scan","status":"scanning")"), std::string::npos) << events;
    EXPECT_NE(events.find(R"({"scanId":"shell-scan","status":"complete","scannedHosts":253,"totalHosts":253,)"
                          R"("candidateCount":3})"),
              std::string::npos)
        << events;

    // Pointed at another host without a password: the saved one stays in the
    // keyring under the same name.
    const auto moved = value({{"cmd", "save_machine"},
                              {"args", {{"input", {{"id", id}, {"name", "Box"}, {"role", "worker"}, {"os", "Debian"},
                                                   {"sshHost", "other-box"}, {"tags", json::array()}}}}}});
    EXPECT_EQ(moved["machines"][0]["sshHost"], "other-box");
    EXPECT_EQ(moved["machines"][0]["sudoAccess"], true);
    EXPECT_EQ(moved["machines"][0]["sudoCredentialId"], "machine:" + id + ":sudo");
    EXPECT_EQ(keyring_password(id), std::string(kPassword));
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    EXPECT_EQ(every_byte_under(root.path() / "workspace").find(kPassword), std::string::npos)
        << "the password reached a file of the workspace";
}

TEST(MachinesBrowserShell, RunsInItsOwnNamespacesAndKeyring) {
    if (std::getenv(ORVEL_PRIVATE_KEYRING_MARKER)) GTEST_SKIP();
    if (!testing::loopback_sshd_available() || !testing::lan_hosts_namespaces_available() ||
        std::system("command -v dbus-run-session gnome-keyring-daemon secret-tool >/dev/null 2>&1") != 0) {
        if (std::getenv("ORVEL_TEST_REQUIRE_KEYRING") && testing::loopback_sshd_available())
            FAIL() << "missing one of: dbus-run-session gnome-keyring-daemon secret-tool";
        GTEST_SKIP() << "needs root, sshd, network namespaces, a session bus, GNOME Keyring and secret-tool";
    }
    EXPECT_TRUE(testing::rerun_self({.filter = "MachinesThroughTheApp.*",
                                     .marker = ORVEL_PRIVATE_KEYRING_MARKER,
                                     .isolate_network = true,
                                     .private_keyring = true,
                                     .fresh_home_and_run = true,
                                     .environment = {{kInMachinesNamespace, "1"}}}));
}

}  // namespace
}  // namespace orvel::machines_browser_shell
