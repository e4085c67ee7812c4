// Dashboards through the orvel-os executable in its browser shell: a dashboard
// that listens only on its machine's loopback is saved, repaired through an SSH
// tunnel to a real sshd on loopback (a fresh home and /run, a keyring of the
// test's own), answers at its local URL, and the shell refuses to show it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/loopback_http_server.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "platform/http_client.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel::dashboards_browser_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two tests make one run in two processes. The outer test checks that the host has the tools, then
// starts this test binary again with a fresh home, /run and keyring and with this variable set.
// The inner test skips unless it finds the variable. Inside, one dashboard row passes through the
// app's commands: saved with an address that needs a tunnel, rewritten to a local URL, fetched
// through that URL, then refused by the window commands. Each step uses the state left by the one
// before, so their order matters.
constexpr const char* kInSshdNamespace = "ORVEL_TEST_IN_DASHBOARDS_SSHD_NAMESPACE";

TEST(DashboardsThroughTheApp, SaveTunnelAndRefuseToShow) {
    // An ordinary run of the whole binary lands here without the variable and skips, so the
    // account's real home is never handed to the sshd fixture below.
    if (!std::getenv(kInSshdNamespace)) GTEST_SKIP() << "runs with a fresh home, /run and keyring only";
    // Declared first so that it is destroyed last: the sshd and the app both work in this folder.
    testing::TempFolder root{"dashboards-shell"};
    // The home comes from the password database, not from $HOME, because OpenSSH looks up a user's
    // .ssh folder the same way.
    const fs::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(root.path(), home, "dash-box");
    ASSERT_EQ(sshd.failure(), "");
    testing::LoopbackHttpServer dashboard;
    dashboard.on("GET", "/ui", testing::LoopbackResponse::text(200, "dashboard"));

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, testing::own_folders_environment(root.path()), root.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    // For calls that must succeed. A refusal is recorded with the app's error output, but the test
    // goes on, and a missing "value" comes back as null.
    const auto value = [&](const json& request) {
        auto answer = app.call(request);
        EXPECT_EQ(answer["ok"], true) << answer.dump() << app.standard_error();
        return answer["value"];
    };
    // The row goes in only after the app is ready, since nothing here creates the machines table.
    // Its ssh_host is the name given to the sshd fixture, and its id is the hostId of the
    // dashboard saved next.
    ASSERT_EQ(testing::run_sqlite((root.path() / "workspace" / "system" / "orvel.db").string(),
                                    "INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, "
                                    "status, updated_at) VALUES ('machine-box', 'Box', 'worker', 'linux', "
                                    "'dash-box', 0, '[]', 'configured', '2026-01-01T00:00:00Z')"),
              0);

    // Its address as the machine's own discovery reports it: loopback there only.
    const auto original = "http://10.0.0.5:" + std::to_string(dashboard.port()) + "/ui";
    const auto saved = value({{"cmd", "save_dashboard"},
                              {"args", {{"input", {{"id", "dashboard-box"}, {"name", "Hermes"}, {"runtime", "Hermes"},
                                                   {"hostId", "machine-box"}, {"url", original},
                                                   {"routeMode", "needs-tunnel"}}}}}});
    ASSERT_EQ(saved["dashboards"].size(), 1u);
    EXPECT_EQ(saved["dashboards"][0]["routeMode"], "needs-tunnel");
    EXPECT_EQ(saved["dashboards"][0]["status"], "saved");
    EXPECT_EQ(saved["dashboards"][0]["source"], "manual");

    const auto repaired = value({{"cmd", "resolve_dashboard_route"},
                                 {"args", {{"dashboardId", "dashboard-box"}, {"forceSessionTunnel", true}}}});
    ASSERT_EQ(repaired["dashboards"].size(), 1u);
    const auto row = repaired["dashboards"][0];
    EXPECT_EQ(row["routeMode"], "session-tunnel");
    EXPECT_EQ(row["status"], "session tunnel active");
    const auto local = row["url"].get<std::string>();
    // The local port isn't known beforehand, so only the text around it is checked.
    ASSERT_TRUE(local.starts_with("http://127.0.0.1:") && local.ends_with("/ui")) << local;
    auto answered = platform::send({.url = local});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, "dashboard");
    EXPECT_EQ(repaired["receipts"][0]["action"], "Resolve Dashboard Route");

    // Called directly, not through the helper, because a refusal is the expected answer here.
    const auto window = app.call({{"cmd", "open_dashboard_window"},
                                  {"args", {{"url", local}, {"title", "Hermes"}, {"dashboardId", "dashboard-box"}}}});
    EXPECT_EQ(window["ok"], false);
    EXPECT_EQ(window["error"], "Dashboards open in the ORVEL OS desktop window only; this shell cannot show them.");
    const auto view = app.call({{"cmd", "mount_dashboard_webview"},
                                {"args", {{"url", local}, {"title", "Hermes"}, {"dashboardId", "dashboard-box"},
                                          {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}}}});
    EXPECT_EQ(view["error"], window["error"]);
    // Hiding succeeds even though no view was ever mounted, and the empty labels say that nothing
    // was hidden.
    EXPECT_EQ(value({{"cmd", "hide_dashboard_webview"}}), json({{"ok", true}, {"action", "hidden"}, {"labels", json::array()}}));

    // The tunnel ends with the app: a closed port refuses at once, the time only stops a hang.
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    // This same URL answered earlier, so a failure now shows that the forwarding stopped with the
    // app.
    EXPECT_FALSE(platform::send({.url = local, .total_timeout = std::chrono::milliseconds{2'000}}).has_value());
}

TEST(DashboardsBrowserShell, ReachesALoopbackSshdWithAFreshHomeRunAndKeyring) {
    // A process already started with a private keyring must not start another one.
    if (std::getenv(ORVEL_PRIVATE_KEYRING_MARKER)) GTEST_SKIP();
    if (!testing::loopback_sshd_available() ||
        std::system("command -v dbus-run-session gnome-keyring-daemon sqlite3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, sshd, ssh, ssh-keygen, sqlite3, a session bus and GNOME Keyring";
    // The filter names only the inner suite, so the child never comes back to this test. Without
    // network namespaces the child still runs, on the host's own loopback.
    EXPECT_TRUE(testing::rerun_self({.filter = "DashboardsThroughTheApp.*",
                                     .marker = ORVEL_PRIVATE_KEYRING_MARKER,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .private_keyring = true,
                                     .fresh_home_and_run = true,
                                     .environment = {{kInSshdNamespace, "1"}}}));
}

}  // namespace
}  // namespace orvel::dashboards_browser_shell
