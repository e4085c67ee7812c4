// The discovery probe over a stand-in ssh that runs the remote command with sh
// here, with stand-in ps, ss and hostname first on PATH, and the local probe over
// a stand-in ss.
#include "agents/agent_system_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/agent_discovery_script.h"
#include "agents/ssh_target.h"
#include "core/base64.h"
#include "core/sha256.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

class DiscoveryProbe : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin());
        tool("ssh", "if [ -f '" + (folder_.path() / "ssh-fails").string() +
                        "' ]; then echo 'Permission denied (publickey).' >&2; exit 255; fi\n"
                        "for last; do :; done\nexec sh -c \"$last\"\n");
        tool("ps", "printf '%s\\n' 'codex           codex --api-key sk-test-1' 'hermes          hermes gateway run'\n");
        tool("hostname", "case \"$1\" in -I) echo '127.0.1.1 10.9.8.7' ;; *) echo box ;; esac\n");
        const char* path = std::getenv("PATH");
        environment_.set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    std::filesystem::path bin() const { return folder_.path() / "bin"; }
    void tool(const std::string& name, const std::string& body) {
        std::ofstream(bin() / name) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
    }
    void ss_prints(const std::vector<std::string>& lines) {
        std::string body = "printf '%s\\n'";
        for (const auto& line : lines) body += " '" + line + "'";
        tool("ss", body + "\n");
    }

    static MachineRecord machine(std::optional<std::string> ssh_host, std::string os, std::string status) {
        MachineRecord record;
        record.id = "machine-box";
        record.name = "Box";
        record.role = "worker";
        record.os = std::move(os);
        record.ssh_host = std::move(ssh_host);
        record.status = std::move(status);
        return record;
    }

    static AgentProbeHooks lan(std::optional<Ipv4Address> address) {
        AgentProbeHooks hooks;
        hooks.lan_address = [address] { return address; };
        return hooks;
    }

    testing::TempFolder folder_{"orvel-discovery-probe"};
    testing::ScopedEnvironment environment_;
};

TEST_F(DiscoveryProbe, TheRemoteCommandCarriesTheScriptAsOneQuotedBase64Word) {
    const auto command = remote_discovery_command();
    const std::string head = "printf %s '";
    const std::string tail = "' | base64 -d | sh";
    ASSERT_TRUE(command.starts_with(head) && command.ends_with(tail)) << command.substr(0, 40);
    const auto encoded = command.substr(head.size(), command.size() - head.size() - tail.size());
    EXPECT_EQ(encoded.find('\''), std::string::npos);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, agent_discovery_script());
    EXPECT_EQ(decoded->size(), 5656u);
    EXPECT_TRUE(decoded->starts_with("classify_runtime() {\n  value=$(printf '%s' \"$1\" | tr"));
    EXPECT_TRUE(decoded->ends_with("  emit_dashboard \"OpenHands\" \"OpenHands\" \"3001\" \"/\"\nfi"));
    EXPECT_EQ(sha256_hex(*decoded), "44eb699401e78055903d043a3f681f2436a54d2e128ae44cc852c3a23abb87be");
}

TEST_F(DiscoveryProbe, AMachineWithNoWayInNeedsAHost) {
    const auto discovery = probe_agent_systems(machine("   ", "Ubuntu", "offline"));
    ASSERT_TRUE(discovery.has_value()) << discovery.error();
    EXPECT_EQ(discovery->status, "needs host");
    EXPECT_EQ(discovery->machine_id, "machine-box");
    EXPECT_EQ(discovery->machine_name, "Box");
    EXPECT_TRUE(discovery->systems.empty());
    EXPECT_TRUE(discovery->dashboards.empty());
    EXPECT_EQ(discovery->proof,
              "mode=agentic system discovery\nsudo=false\npassword_used=false\nresult=needs host\nreason=No SSH "
              "target configured. ORVEL did not scan for agentic systems.");
    EXPECT_EQ(discovery->timestamp.size(), 20u);
    EXPECT_TRUE(discovery->timestamp.ends_with("Z"));
}

TEST_F(DiscoveryProbe, TheRemoteScriptRunsUnderShAndHidesKeysInProcessLines) {
    ss_prints({"State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process",
               "LISTEN 0      128          0.0.0.0:9119      0.0.0.0:*     users:((\"hermes\",pid=42,fd=3))",
               "LISTEN 0      128        127.0.0.1:19789     0.0.0.0:*"});
    const auto discovery = probe_agent_systems(machine(" ssh box ", "linux", "configured"));
    ASSERT_TRUE(discovery.has_value()) << discovery.error();
    EXPECT_EQ(discovery->proof.find("sk-test-1"), std::string::npos) << discovery->proof;
    EXPECT_TRUE(discovery->proof.starts_with(
        "ssh_target=box\nmode=read-only agentic system discovery\nsudo=false\npassword_used=false\nscan_host=box\n"))
        << discovery->proof;
    EXPECT_NE(discovery->proof.find("process\tCodex\tcodex [arguments hidden]"), std::string::npos);
    EXPECT_NE(discovery->proof.find("process\tHermes\thermes          hermes gateway run"), std::string::npos);

    std::vector<std::string> processes;
    for (const auto& system : discovery->systems)
        if (system.root_path == std::nullopt) processes.push_back(system.name + "=" + system.evidence.at(0));
    EXPECT_EQ(processes, (std::vector<std::string>{"Codex process=codex [arguments hidden]",
                                                   "Hermes process=hermes          hermes gateway run"}));
    ASSERT_GE(discovery->dashboards.size(), 3u);
    std::vector<std::string> dashboards;
    for (const auto& dashboard : discovery->dashboards)
        dashboards.push_back(dashboard.name + " " + dashboard.url + " " + dashboard.route_mode + " " + dashboard.status);
    EXPECT_EQ(dashboards, (std::vector<std::string>{
                              // The script keeps the mode "tailscale" for a first LAN address it found itself.
                              "Hermes Config http://10.9.8.7:9119/config tailscale candidate",
                              "OpenClaw Gateway http://10.9.8.7:19789/ needs-tunnel local-only",
                              "OpenClaw Ombrel Bridge http://10.9.8.7:19789/plugins/ombrel-bridge/health needs-tunnel "
                              "local-only",
                          }));
    EXPECT_EQ(discovery->status, std::to_string(discovery->systems.size()) + " systems, 3 dashboards found");
}

TEST_F(DiscoveryProbe, AFailedRemoteRunIsAResultWithItsClassAndAnInvalidTargetAnError) {
    std::ofstream(folder_.path() / "ssh-fails") << "";
    const auto discovery = probe_agent_systems(machine("box", "linux", "configured"));
    ASSERT_TRUE(discovery.has_value()) << discovery.error();
    EXPECT_EQ(discovery->status, "auth failed");
    EXPECT_EQ(discovery->proof,
              "ssh_target=box\nmode=read-only agentic system discovery\nsudo=false\npassword_used=false\n"
              "result=auth failed\nstderr=Permission denied (publickey).");
    EXPECT_TRUE(discovery->systems.empty());

    const auto refused = probe_agent_systems(machine("-oProxyCommand=touch x", "linux", "configured"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), validate_ssh_target("-oProxyCommand=touch x").error());
}

TEST_F(DiscoveryProbe, ARemoteRunThatPrintsNothingFindsNothing) {
    tool("ssh", "exit 0\n");
    const auto discovery = probe_agent_systems(machine("box", "linux", "configured"));
    ASSERT_TRUE(discovery.has_value()) << discovery.error();
    EXPECT_EQ(discovery->status, "no systems found");
    EXPECT_TRUE(discovery->proof.ends_with("password_used=false\n"));
}

TEST_F(DiscoveryProbe, TheLocalProbeReadsListenersForWindowsOrLocalMachines) {
    ss_prints({"LISTEN 0 4096 0.0.0.0:9119 0.0.0.0:* users:((\"svchost\",pid=7,fd=3))",
               "LISTEN 0 4096 127.0.0.1:19789 0.0.0.0:* users:((\"openclaw-gateway\",pid=8,fd=3))",
               "LISTEN 0 4096 [::]:3000 [::]:* users:((\"node\",pid=9,fd=3))",
               "LISTEN 0 4096 [::]:3001 [::]:* users:((\"openhands-app\",pid=10,fd=3),(\"x\",pid=11,fd=4))",
               "LISTEN 0 4096 [::1]:32080 [::]:*"});
    for (const auto& record : {machine(std::nullopt, "Windows 11 Pro", "configured"), machine("", "linux", "LOCAL")}) {
        const auto discovery = probe_agent_systems(record, lan(Ipv4Address{192, 168, 1, 20}));
        ASSERT_TRUE(discovery.has_value()) << discovery.error();
        std::vector<std::string> dashboards;
        for (const auto& dashboard : discovery->dashboards)
            dashboards.push_back(dashboard.name + " " + dashboard.url + " " + dashboard.route_mode + " " +
                                 dashboard.status);
        EXPECT_EQ(dashboards,
                  (std::vector<std::string>{
                      "Agent Zero http://192.168.1.20:32080/ needs-tunnel local-only",
                      "Hermes Config http://192.168.1.20:9119/config direct candidate",
                      "OpenClaw Gateway http://192.168.1.20:19789/ needs-tunnel local-only",
                      "OpenClaw Ombrel Bridge http://192.168.1.20:19789/plugins/ombrel-bridge/health needs-tunnel "
                      "local-only",
                      "OpenHands http://192.168.1.20:3001/ direct candidate",
                  }));
        ASSERT_EQ(discovery->systems.size(), 2u);
        EXPECT_EQ(discovery->systems[0].name, "OpenClaw process");
        EXPECT_EQ(discovery->systems[0].evidence,
                  (std::vector<std::string>{"ss address=127.0.0.1 port=19789 pid=8 process=openclaw-gateway"}));
        EXPECT_EQ(discovery->systems[1].name, "OpenHands process");
        EXPECT_EQ(discovery->status, "2 systems, 5 dashboards found");
        EXPECT_TRUE(discovery->proof.starts_with(
            "mode=local read-only agentic system discovery\nsudo=false\npassword_used=false\n"
            "listener\t0.0.0.0\t9119\t7\tsvchost\nlistener\t127.0.0.1\t19789\t8\topenclaw-gateway\n"));
        EXPECT_TRUE(discovery->proof.ends_with("listener\t::1\t32080\t0\tunknown")) << discovery->proof;
    }
    const auto nowhere = probe_agent_systems(machine(std::nullopt, "linux", "local"), lan(std::nullopt));
    ASSERT_TRUE(nowhere.has_value());
    EXPECT_EQ(nowhere->dashboards.at(0).url, "http://127.0.0.1:32080/");
}

TEST_F(DiscoveryProbe, AFailingListenerQueryIsALocalDiscoveryFailure) {
    tool("ss", "echo 'Cannot open netlink socket' >&2; exit 1\n");
    const auto discovery = probe_agent_systems(machine(std::nullopt, "linux", "local"), lan(std::nullopt));
    ASSERT_TRUE(discovery.has_value());
    EXPECT_EQ(discovery->status, "local discovery failed");
    EXPECT_EQ(discovery->proof,
              "mode=local read-only agentic system discovery\nsudo=false\npassword_used=false\nresult=local discovery "
              "failed\nstderr=Cannot open netlink socket");
}

TEST(DiscoveryListeners, ListenerLinesAreStrict) {
    struct Case {
        std::string line;
        std::optional<std::string> evidence;
    };
    const std::vector<Case> cases{
        {"listener\t::\t80\t12\tx", "ss address=:: port=80 pid=12 process=x"},
        {"listener\t0.0.0.0\t+80\t+12\tx\r\r", "ss address=0.0.0.0 port=80 pid=12 process=x"},
        {"listener\t0.0.0.0\t80a\t12\tx", std::nullopt},
        {"listener\t0.0.0.0\t65536\t12\tx", std::nullopt},
        {"listener\t0.0.0.0\t-1\t12\tx", std::nullopt},
        {"listener\t0.0.0.0\t80\t4294967296\tx", std::nullopt},
        {"listener\t0.0.0.0\t80\t12", std::nullopt},
        {"listener\t0.0.0.0\t80\t12\tx\ty", std::nullopt},
        {"listen\t0.0.0.0\t80\t12\tx", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto record = parse_listener_line(c.line);
        EXPECT_EQ(record ? std::optional(record->evidence) : std::nullopt, c.evidence) << c.line;
    }
    EXPECT_EQ(listener_lines_from_ss("LISTEN 0 5 127.0.0.53%lo:53 0.0.0.0:*\n"
                                     "LISTEN 0 5 [fe80::1%eth0]:22 [::]:* users:((\"sshd\",pid=600,fd=3))\n"
                                     "LISTEN 0 5 *:8080 *:*\nnot a listener\n"),
              "listener\t127.0.0.53\t53\t0\tunknown\nlistener\tfe80::1\t22\t600\tsshd\nlistener\t*\t8080\t0\tunknown");
}

TEST(DiscoveryListeners, SecretLikeLinesAreHiddenBeforeAnythingReadsThem) {
    EXPECT_EQ(hide_secret_like_lines("scan_host=box\n"
                                     "process\tCodex\tcodex  codex --api-key sk-test-1\n"
                                     "system\tCodex\t/home/u/codex-password-store\tpath match\n"
                                     "process\tHermes\thermes run\n"
                                     "process\tCodex\tsk-abc --x"),
              "scan_host=box\nprocess\tCodex\tcodex [arguments hidden]\nprocess\tHermes\thermes run");
}

}  // namespace
}  // namespace orvel
