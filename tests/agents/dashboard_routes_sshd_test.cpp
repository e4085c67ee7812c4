// Dashboard SSH tunnels and Tailscale routes against a real OpenSSH server on
// loopback: the tunnel forwards to a loopback dashboard, and the machine's
// Tailscale is the stand-in first on the remote login PATH. The cases run in a
// child with a fresh home and /run, in a network namespace of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "agents/dashboard_route.h"
#include "agents/dashboard_tunnel.h"
#include "agents/tailscale_route.h"
#include "commands/agents/dashboard_commands.h"
#include "commands/fake_command_shell.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "fixtures/workspace_template.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using nlohmann::json;

constexpr const char* kInDashboardSshdNamespace = "ORVEL_TEST_IN_DASHBOARD_SSHD_NAMESPACE";
constexpr const char* kTunnelKeeper = "ORVEL_TEST_DASHBOARD_TUNNEL_KEEPER";

std::string read_route_test_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_route_test_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

bool tunnel_process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }


class DashboardRoutesOverSshdInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(kInDashboardSshdNamespace)) GTEST_SKIP() << "runs inside a private mount namespace only";
        home_ = ::getpwuid(::geteuid())->pw_dir;
        sshd_ = std::make_unique<testing::LoopbackSshd>(folder_.path(), home_, "dash-box");
        ASSERT_EQ(sshd_->failure(), "");
        std::ofstream(home_ / ".ssh" / "config", std::ios::app) << "Host closed-box\n  HostName 127.0.0.1\n  Port 1\n";
        // The machine's Tailscale and sudo, first on its login PATH.
        const auto bin = folder_.path() / "remote-bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" /
                                       "fake_tailscale" / "tailscale",
                                   bin / "tailscale");
        write_route_test_file(bin / "sudo",
                   "#!/bin/sh\nIFS= read -r password\nprintf '%s\\n' \"$*\" >>\"$FAKE_TAILSCALE_DIR/sudo.log\"\n"
                   "[ \"$password\" = pw ] || { echo 'Sorry, try again.' >&2; exit 1; }\n");
        for (const auto& name : {"tailscale", "sudo"})
            std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
        answers_ = folder_.path() / "tailscale";
        std::filesystem::create_directories(answers_);
        const auto profile = "export PATH='" + bin.string() + "':\"$PATH\" FAKE_TAILSCALE_DIR='" + answers_.string() + "'\n";
        write_route_test_file(home_ / ".profile", profile);
        write_route_test_file(home_ / ".bashrc", profile);

        std::filesystem::create_directories(workspace());
        const auto initialized = testing::initialize_test_workspace(workspace());
        ASSERT_TRUE(initialized.has_value()) << initialized.error();
        set_dashboard_probe_limits_for_testing({2, std::chrono::milliseconds{1'500}, std::chrono::milliseconds{50}});
        dashboard_.on("GET", "/ui", testing::LoopbackResponse::text(200, "dashboard"));
        ASSERT_TRUE(db().run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, "
                             "updated_at) VALUES ('machine-box', 'Box', 'worker', 'linux', ' dash-box ', 0, '[]', "
                             "'configured', 't'), ('machine-closed', 'Closed', 'worker', 'linux', 'closed-box', 0, "
                             "'[]', 'configured', 't')")
                        .has_value());
    }
    // The server's sessions end with the tunnels, before the server itself.
    void TearDown() override {
        end_dashboard_tunnels_for_testing();
        set_dashboard_probe_limits_for_testing({});
    }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }
    WorkspaceDatabase db() { return open_workspace_db(workspace()).value(); }
    std::string original() const { return "http://10.0.0.5:" + std::to_string(dashboard_.port()) + "/ui?x=1"; }

    void add_dashboard(const std::string& id, const std::string& url, const std::string& mode,
                       const std::string& host = "machine-box") {
        ASSERT_TRUE(db().run("INSERT INTO dashboards (id, name, runtime, host_id, url, route_mode, source, status, "
                             "updated_at) VALUES (?, ?, 'Hermes', ?, ?, ?, 'manual', 'saved', 't')",
                             id, "Dash " + id, host, url, mode)
                        .has_value());
    }
    json dashboard_row(const json& snapshot, const std::string& id) {
        for (const auto& dashboard : snapshot["dashboards"])
            if (dashboard["id"] == id) return dashboard;
        return nullptr;
    }
    CommandReply resolve(const std::string& id, bool force = false, bool grant = false) {
        return harness_.call("resolve_dashboard_route",
                             json{{"dashboardId", id}, {"forceSessionTunnel", force}, {"grantTailscaleOperator", grant}}
                                 .dump());
    }
    json resolve_ok(const std::string& id, bool force = false, bool grant = false) {
        const auto reply = resolve(id, force, grant);
        EXPECT_FALSE(reply.is_error) << id << ": " << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    void answer(const std::string& key, const std::string& out, const std::string& err, int code) {
        for (const auto& suffix : {".out", ".err", ".exit"}) std::filesystem::remove(answers_ / (key + suffix));
        std::filesystem::remove(answers_ / "argv.log");
        if (!out.empty()) write_route_test_file(answers_ / (key + ".out"), out);
        if (!err.empty()) write_route_test_file(answers_ / (key + ".err"), err);
        write_route_test_file(answers_ / (key + ".exit"), std::to_string(code));
    }

    testing::TempFolder folder_{"orvel-dashboard-sshd"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    std::filesystem::path home_;
    std::filesystem::path answers_;
    std::unique_ptr<testing::LoopbackSshd> sshd_;
    testing::LoopbackHttpServer dashboard_;
    testing::CommandHarness harness_;
};

// An ssh that takes longer to log in than the start-up wait still gets its
// tunnel: the dashboard is asked once the local port is open.
TEST_F(DashboardRoutesOverSshdInNamespace, ASlowLoginStillGetsItsTunnel) {
    const auto bin = folder_.path() / "slow-bin";
    std::filesystem::create_directories(bin);
    write_route_test_file(bin / "ssh", "#!/bin/sh\nsleep 2\nexec /usr/bin/ssh \"$@\"\n");
    std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    testing::ScopedEnvironment slow_path{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
    const DashboardRecord dashboard{"dash-slow", "S", "Hermes", "machine-box", original(), "needs-tunnel", "manual",
                                    "saved", "t"};
    auto route = open_dashboard_ssh_tunnel(dashboard, "dash-box", original());
    ASSERT_TRUE(route) << route.error();
    auto answered = platform::send({.url = route->url});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, "dashboard");
    end_dashboard_tunnels_for_testing();
}

// ssh logs a line per refused forward while a dashboard reconnects: a tunnel
// that has logged far more than a pipe holds still starts and forwards, and its
// streams lead nowhere.
TEST_F(DashboardRoutesOverSshdInNamespace, ATunnelThatLogsALotNeverStalls) {
    const auto bin = folder_.path() / "chatty-bin";
    std::filesystem::create_directories(bin);
    write_route_test_file(bin / "ssh",
                          "#!/bin/sh\nhead -c 262144 /dev/zero | tr '\\0' o\n"
                          "head -c 262144 /dev/zero | tr '\\0' e >&2\nexec /usr/bin/ssh \"$@\"\n");
    std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    testing::ScopedEnvironment chatty_path{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
    const DashboardRecord dashboard{"dash-chatty", "C", "Hermes", "machine-box", original(), "needs-tunnel", "manual",
                                    "saved", "t"};
    auto route = open_dashboard_ssh_tunnel(dashboard, "dash-box", original(),
                                           {.startup_wait = std::chrono::milliseconds{20}});
    ASSERT_TRUE(route) << route.error();
    auto answered = platform::send({.url = route->url});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, "dashboard");
    const auto pid = dashboard_tunnel_pid_for_testing("dash-chatty");
    ASSERT_TRUE(pid);
    for (const auto* stream : {"0", "1", "2"}) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + stream, error);
        EXPECT_EQ(target, "/dev/null") << "stream " << stream << ": " << error.message();
    }
    end_dashboard_tunnels_for_testing();
}

TEST_F(DashboardRoutesOverSshdInNamespace, ATunnelForwardsToTheMachinesOwnLoopbackAndANewOneEndsTheOld) {
    const DashboardRecord dashboard{"dash-t", "T", "Hermes", "machine-box", original(), "needs-tunnel", "manual",
                                    "saved", "t"};
    // The start-up wait is not what this case is about: an ssh that ends later is
    // still caught while the local port is awaited, with the same error.
    const DashboardTunnelLimits quick{.startup_wait = std::chrono::milliseconds{20}};
    auto first = open_dashboard_ssh_tunnel(dashboard, "dash-box", original(), quick);
    ASSERT_TRUE(first) << first.error();
    const auto remote = "127.0.0.1:" + std::to_string(dashboard_.port());
    EXPECT_EQ(first->route_mode, "session-tunnel");
    EXPECT_EQ(first->status, "session tunnel active");
    EXPECT_EQ(first->remote_target, remote);
    ASSERT_TRUE(first->url.starts_with("http://127.0.0.1:")) << first->url;
    ASSERT_TRUE(first->url.ends_with("/ui?x=1")) << first->url;
    const auto local_port = first->url.substr(17, first->url.size() - 17 - 7);
    EXPECT_EQ(first->proof, "ssh_target=dash-box\nmode=managed ssh local-forward\nsudo=false\npassword_used=false\n"
                            "original_url=" + original() + "\nlocal_url=" + first->url + "\nremote_target=" + remote +
                                "\nlocal_port=" + local_port);
    dashboard_.clear_requests();
    auto answered = platform::send({.url = first->url});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, "dashboard");
    ASSERT_EQ(dashboard_.requests().size(), 1u);
    EXPECT_EQ(dashboard_.requests()[0].target, "/ui?x=1");

    const auto first_pid = dashboard_tunnel_pid_for_testing("dash-t");
    ASSERT_TRUE(first_pid);
    auto second = open_dashboard_ssh_tunnel(dashboard, "dash-box", original(), quick);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->url, first->url);
    EXPECT_FALSE(tunnel_process_exists(*first_pid)) << "the first tunnel's ssh is still there";
    EXPECT_NE(dashboard_tunnel_pid_for_testing("dash-t"), first_pid);
    EXPECT_TRUE(platform::send({.url = second->url}).has_value());

    // Refusals: nothing starts, or what started is ended.
    const auto live = platform::live_owned_process_count_for_testing();
    struct Case {
        std::string url;
        std::string target;
        std::string error;
    };
    const std::vector<Case> cases{
        {"ftp://h/", "dash-box", "Only HTTP and HTTPS dashboards can be routed through ORVEL tunnels."},
        {"not a url", "dash-box", "Dashboard URL is invalid and cannot be tunneled: "},
        {"http://h", "dash-box", "SSH tunnel opened, but the remote dashboard did not answer at 127.0.0.1:80."},
        {"https://h", "dash-box", "SSH tunnel opened, but the remote dashboard did not answer at 127.0.0.1:443."},
        {original(), "no-such-box.invalid", "SSH tunnel exited before it was ready: exit code: 255"},
    };
    for (const auto& c : cases) {
        auto refused = open_dashboard_ssh_tunnel(dashboard, c.target, c.url, quick);
        ASSERT_FALSE(refused) << c.url;
        EXPECT_TRUE(refused.error().starts_with(c.error)) << c.url << ": " << refused.error();
    }
    EXPECT_EQ(platform::live_owned_process_count_for_testing(), live);
}

TEST_F(DashboardRoutesOverSshdInNamespace, AForcedRepairCommitsTheTunnelWithItsNotesAndReceipt) {
    add_dashboard("dash-f", original(), "needs-tunnel");
    // Both asked: the tunnel wins and no password is read.
    const auto snapshot = resolve_ok("dash-f", true, true);
    const auto row = dashboard_row(snapshot, "dash-f");
    EXPECT_EQ(row["routeMode"], "session-tunnel");
    EXPECT_EQ(row["status"], "session tunnel active");
    const auto url = row["url"].get<std::string>();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/ui?x=1")) << url;
    EXPECT_EQ(row["source"], "manual\nroute_original_url=" + original() + "\nroute_local_url=" + url +
                                 "\nroute_remote_target=127.0.0.1:" + std::to_string(dashboard_.port()));
    const auto receipt = snapshot["receipts"][0];
    EXPECT_EQ(receipt["action"], "Resolve Dashboard Route");
    EXPECT_EQ(receipt["target"], "Dash dash-f");
    EXPECT_EQ(receipt["result"], "session tunnel active");
    EXPECT_TRUE(receipt["proof"].get<std::string>().starts_with("ssh_target=dash-box\n"));
    EXPECT_TRUE(platform::send({.url = url}).has_value());
    // Repaired again, the original URL still comes from the first note.
    const auto again = dashboard_row(resolve_ok("dash-f", true), "dash-f");
    EXPECT_NE(again["url"], url);
    EXPECT_EQ(read_route_original_url(again["source"].get<std::string>()), original());
}

TEST_F(DashboardRoutesOverSshdInNamespace, AnUnreachableDashboardIsShownThroughANewTunnel) {
    // Stored as a dead tunnel's local URL, its original the machine-only address.
    const auto dead = [] {
        testing::LoopbackHttpServer gone;
        auto url = gone.base_url() + "/ui?x=1";
        gone.stop();
        return url;
    }();
    ASSERT_TRUE(db().run("INSERT INTO dashboards (id, name, runtime, host_id, url, route_mode, source, status, "
                         "updated_at) VALUES ('dash-w', 'Window', 'Hermes', 'machine-box', ?, 'session-tunnel', ?, "
                         "'session tunnel active', 't')",
                         dead, "manual\nroute_original_url=" + original())
                    .has_value());
    auto prepared = prepare_dashboard_window(dead, "dash-w");
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->second.has_value());
    EXPECT_EQ(prepared->second->route_mode, "session-tunnel");
    EXPECT_EQ(prepared->first, prepared->second->url);
    auto answered = platform::send({.url = prepared->first});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, "dashboard");
    auto stored = db();
    EXPECT_EQ(stored.query_scalar<std::string>("SELECT url FROM dashboards WHERE id = 'dash-w'").value(),
              prepared->first);
    EXPECT_EQ(stored.query_scalar<std::string>("SELECT action FROM receipts WHERE target = 'Window'").value(),
              "Open Dashboard Window");
    // Opened again, the new local URL answers first: no second tunnel, no receipt.
    const auto pid = dashboard_tunnel_pid_for_testing("dash-w");
    auto again = prepare_dashboard_window(dead, "dash-w");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->first, prepared->first);
    EXPECT_FALSE(again->second.has_value());
    EXPECT_EQ(dashboard_tunnel_pid_for_testing("dash-w"), pid);
    EXPECT_EQ(stored.query_scalar<std::int64_t>("SELECT count(*) FROM receipts WHERE target = 'Window'").value(), 1);
}

TEST_F(DashboardRoutesOverSshdInNamespace, TailscaleRoutesFollowWhatTheMachinesTailscaleSays) {
    struct Case {
        std::string name;
        std::string status_out, status_err;
        int status_code;
        std::string serve_out, serve_err;
        int serve_code;
        std::string url;
        std::string mode, status;
        std::vector<std::string> proof_parts;
        std::string serve_argv;  // the serve command's arguments, when it ran
    };
    const std::string dns = R"({"Self":{"DNSName":"box.tailnet.example.."}})";
    const auto port = std::to_string(dashboard_.port());
    const std::vector<Case> cases{
        {"stopped", "", "failed to connect to local tailscaled; it doesn't appear to be running", 1, "", "", 0,
         original(), "tailscale-setup-required", "tailscale unavailable",
         {"mode=tailscale setup required", "remote_target=127.0.0.1:" + port, "doesn't appear to be running"}, ""},
        {"unreadable", "not json", "", 0, "", "", 0, original(), "tailscale-setup-required",
         "tailscale status unreadable", {"mode=tailscale setup required"}, ""},
        {"no name", R"({"Self":{"DNSName":""}})", "", 0, "", "", 0, original(), "tailscale-setup-required",
         "tailscale magicdns required", {"Remote Tailscale is running but no MagicDNS name was reported."}, ""},
        {"serve off", dns, "", 0, "",
         "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n(https://login.tailscale.com/f/serve?node=abc)", 1,
         original(), "tailscale-setup-required", "tailscale serve disabled",
         {"tailscale_enable_url=https://login.tailscale.com/f/serve?node=abc"}, "serve --bg --yes " + port},
        {"operator", dns, "", 0, "", "Access denied: serve config denied; serve is not enabled", 1, original(),
         "tailscale-operator-required", "tailscale operator required",
         {"sudo=true", "tailscale_operator_command=sudo tailscale set --operator=$USER", "Access denied"}, ""},
        {"https", dns, "", 0, "Available within your tailnet", "", 0, "https://10.0.0.5:8443/", "tailscale-setup-required",
         "tailscale serve unreachable",
         {"Tailscale Serve was configured but https://box.tailnet.example/ is not reachable yet."},
         "serve --bg --yes https+insecure://localhost:8443"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = "dash-ts-" + std::to_string(n++);
        add_dashboard(id, c.url, "tailscale-setup-required");
        answer("status", c.status_out, c.status_err, c.status_code);
        answer("serve-bg", c.serve_out, c.serve_err, c.serve_code);
        std::filesystem::remove(answers_ / "serve-bg.done");
        const auto snapshot = resolve_ok(id);
        const auto row = dashboard_row(snapshot, id);
        EXPECT_EQ(row["routeMode"], c.mode) << c.name;
        EXPECT_EQ(row["status"], c.status) << c.name;
        EXPECT_EQ(row["url"], c.url) << c.name;
        // Receipts of one second may come in any order: found by target.
        std::string proof;
        for (const auto& receipt : snapshot["receipts"])
            if (receipt["target"] == "Dash " + id) proof = receipt["proof"].get<std::string>();
        EXPECT_TRUE(proof.starts_with("ssh_target=dash-box\n")) << c.name << ": " << proof;
        for (const auto& part : c.proof_parts) EXPECT_NE(proof.find(part), std::string::npos) << c.name << ": " << proof;
        if (c.name == "serve off") {
            EXPECT_NE(row["source"].get<std::string>().find("\ntailscale_enable_url=https://login.tailscale.com/f/"
                                                            "serve?node=abc"),
                      std::string::npos);
        }
        if (!c.serve_argv.empty()) {
            EXPECT_NE(read_route_test_file(answers_ / "argv.log").find(c.serve_argv), std::string::npos) << c.name;
        }
    }

    // No Tailscale at all: the repair falls back to a tunnel by itself.
    answer("status", "", "", 1);
    add_dashboard("dash-none", original(), "needs-tunnel");
    EXPECT_EQ(dashboard_row(resolve_ok("dash-none"), "dash-none")["routeMode"], "session-tunnel");

    // The sign-in host of the Serve-enable link is a setting.
    testing::ScopedEnvironment login_host("ORVEL_TAILSCALE_LOGIN_HOST", "login.example.test");
    EXPECT_EQ(tailscale_serve_enable_prefix(), "https://login.example.test/f/serve?");
}

TEST_F(DashboardRoutesOverSshdInNamespace, TheOperatorGrantUsesTheSavedPasswordOnlyOnStandardInput) {
    answer("status", R"({"Self":{"DNSName":"box.tailnet.example"}})", "", 0);
    answer("serve-bg", "", "serve is not enabled", 1);
    const MachineRecord machine{"machine-box", "Box", "worker", "linux", "dash-box", std::nullopt, false, {}, "", ""};
    int reads = 0;
    TailscaleRouteOptions no_password{dashboard_probe_limits(), [&reads](const MachineRecord&) -> Result<std::string> {
                                          ++reads;
                                          return fail("Unable to load machine password from vault: none");
                                      }};
    auto missing = grant_tailscale_operator("dash-box", machine, original(), no_password);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->route_mode, "tailscale-operator-required");
    EXPECT_EQ(missing->status, "admin credential unavailable");
    EXPECT_EQ(reads, 1);

    for (const auto& [password, status] : {std::pair{"wrong", "tailscale operator sudo failed"},
                                           std::pair{"pw", "tailscale serve disabled"}}) {
        TailscaleRouteOptions options{dashboard_probe_limits(),
                                      [p = std::string(password)](const MachineRecord&) -> Result<std::string> { return p; }};
        auto granted = grant_tailscale_operator("dash-box", machine, original(), options);
        ASSERT_TRUE(granted) << granted.error();
        EXPECT_EQ(granted->status, status);
        if (std::string(password) == "pw") {
            EXPECT_TRUE(granted->proof.starts_with("ssh_target=dash-box\nmode=tailscale operator setup\nsudo=true\n"
                                                   "password_used=true\noperator_command=sudo tailscale set "
                                                   "--operator=$USER\nssh_target=dash-box\nmode=tailscale setup "
                                                   "required"))
                << granted->proof;
        }
        EXPECT_EQ(granted->proof.find(password == std::string("pw") ? "\npw" : "wrong"), std::string::npos);
    }
    EXPECT_NE(read_route_test_file(answers_ / "sudo.log").find("-S -p  tailscale set --operator="), std::string::npos)
        << read_route_test_file(answers_ / "sudo.log");

    // A URL without a port fails only after the grant ran.
    std::filesystem::remove(answers_ / "sudo.log");
    TailscaleRouteOptions right{dashboard_probe_limits(), [](const MachineRecord&) -> Result<std::string> { return std::string("pw"); }};
    auto portless = grant_tailscale_operator("dash-box", machine, "gopher2://h/x", right);
    ASSERT_FALSE(portless);
    EXPECT_EQ(portless.error(), "Dashboard URL must include or imply a port before ORVEL can route it.");
    EXPECT_FALSE(read_route_test_file(answers_ / "sudo.log").empty());
}

TEST_F(DashboardRoutesOverSshdInNamespace, AMachineSshCannotReachFailsTheRepairAndCommitsNothing) {
    add_dashboard("dash-closed", original(), "tailscale-setup-required", "machine-closed");
    const auto receipts = db().query_scalar<std::int64_t>("SELECT count(*) FROM receipts").value();
    const auto reply = resolve("dash-closed");
    EXPECT_EQ(testing::rejection_text(reply), "Unable to reach closed-box over SSH: host unreachable.");
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM receipts").value(), receipts);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM dashboards WHERE id = 'dash-closed'").value(), "saved");
}

// Started by the next test in a process of its own: opens a tunnel, says its
// ssh's pid, and waits to be killed.
TEST(DashboardTunnelKeeper, OpensATunnelAndWaits) {
    const char* pid_file = std::getenv(kTunnelKeeper);
    if (!pid_file) GTEST_SKIP() << "started by the app-kill test only";
    const DashboardRecord dashboard{"dash-k", "K", "r", std::nullopt, "", "", "", "", ""};
    auto route = open_dashboard_ssh_tunnel(dashboard, "dash-box", std::getenv("ORVEL_TEST_KEEPER_URL"));
    ASSERT_TRUE(route) << route.error();
    std::ofstream(pid_file) << *dashboard_tunnel_pid_for_testing("dash-k");
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(DashboardRoutesOverSshdInNamespace, KillingTheAppEndsItsTunnels) {
    const auto pid_file = folder_.path() / "tunnel.pid";
    const pid_t keeper = ::fork();
    ASSERT_GE(keeper, 0);
    if (keeper == 0) {
        ::setenv(kTunnelKeeper, pid_file.c_str(), 1);
        ::setenv("ORVEL_TEST_KEEPER_URL", original().c_str(), 1);
        ::unsetenv(kInDashboardSshdNamespace);
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=DashboardTunnelKeeper.*", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    testing::wait_until([&] { return !read_route_test_file(pid_file).empty(); });
    const auto text = read_route_test_file(pid_file);
    ASSERT_FALSE(text.empty()) << "the keeper opened no tunnel";
    const int ssh_pid = std::stoi(text);
    EXPECT_TRUE(tunnel_process_exists(ssh_pid));
    ::kill(keeper, SIGKILL);
    ::waitpid(keeper, nullptr, 0);
    EXPECT_TRUE(testing::wait_until([ssh_pid] { return !tunnel_process_exists(ssh_pid); }))
        << "ssh " << ssh_pid << " outlived the app";
}

TEST(DashboardRoutesOverSshd, RunInAPrivateMountNamespace) {
    if (std::getenv(kInDashboardSshdNamespace) || std::getenv(kTunnelKeeper)) GTEST_SKIP();
    if (!testing::loopback_sshd_available()) GTEST_SKIP() << "needs root, sshd, ssh and ssh-keygen";
    EXPECT_TRUE(testing::rerun_self({.filter = "DashboardRoutesOverSshdInNamespace.*",
                                     .marker = kInDashboardSshdNamespace,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .fresh_home_and_run = true}));
}

}  // namespace
}  // namespace orvel
