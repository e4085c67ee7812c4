// Tailscale Serve set up through the orvel-os executable in its browser shell,
// signed in, with a fake "tailscale" first on PATH and stunnel4 as the TLS front
// of both the Serve name and a LAN proxy, certified by a throw-away CA: only in
// the test's own network and mount namespace do the names resolve and the CA
// count. A phone then pairs through the LAN proxy and pushes, pulls and acknowledges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/temp_folder.h"
#include "platform/process.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BrowserShellApp;

constexpr std::string_view kServeHandle = "serve@example.test";
constexpr std::string_view kServePassword = "pw serve-shell 7Qx";
constexpr std::string_view kServeAccount = "account.43";
constexpr std::string_view kServePhone = "device.phone.tls";

TEST(TailscaleServeBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    testing::rerun_with_lan_tls("ServeThroughTheApp.*");
}

class ServeThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        pki_ = std::getenv(testing::kLanPkiVariable);
        accounts_.add_account({43, std::string(kServeHandle), std::string(kServePassword), "serve"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        write("status.out",
              R"({"BackendState":"Running","Self":{"DNSName":"desk.tail.test.","TailscaleIPs":["100.64.0.9"]}})");
        write("serve-status.out", "{}");
        write("serve-bg.out", "Available within your tailnet");
        write("serve-status.after.out",
              R"({"Web":{"desk.tail.test:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})");
        testing::add_lan_phone_environment(environment_, fake_.path());
    }

    void write(const std::string& name, const std::string& text) { std::ofstream(fake_.path() / name) << text; }

    std::vector<std::string> tailscale_calls() const {
        std::vector<std::string> lines;
        std::ifstream in(fake_.path() / "argv.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path pki_;
    testing::TempFolder root_{"serve-shell"};
    testing::TempFolder fake_{"serve-shell-tailscale"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

TEST_F(ServeThroughTheApp, ServeIsConfiguredOnceAndAPhoneSyncsThroughTheLanProxy) {
    testing::TlsProxy proxies(pki_, {{443, 1456}, {8443, 1456}});
    const fs::path folder = root_.path() / "run";
    fs::create_directories(folder);
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, folder);
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kServeHandle, kServePassword)) FAIL() << refused->dump();

    const auto configured = app.call({{"cmd", "configure_ombrel_tailscale_serve"}}, std::chrono::seconds(120));
    ASSERT_EQ(configured["ok"], true) << configured.dump() << app.standard_error();
    const auto& result = configured["value"];
    EXPECT_EQ(result["outcome"], "configured") << result.dump();
    EXPECT_EQ(result["changed"], true);
    EXPECT_EQ(result["ready"], true);
    EXPECT_EQ(result["server"]["serverUrl"], "https://desk.tail.test") << result.dump();
    const auto calls = tailscale_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "serve --bg --yes 1456"), 1) << calls.size();

    // Through the Serve name the listener now reports itself ready.
    platform::ProcessSpec curl;
    curl.argv = {"curl", "--silent", "--show-error", "--fail", "https://desk.tail.test/health"};
    curl.timeout = std::chrono::seconds(20);
    const auto fetched = platform::run_process(curl);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    ASSERT_TRUE(fetched->succeeded()) << fetched->standard_error;
    const auto health = nlohmann::json::parse(fetched->standard_output);
    EXPECT_EQ(health["status"], "ready") << health.dump();
    EXPECT_EQ(health["phoneReady"], true);

    // A phone pairs with a bootstrap setup code through the LAN proxy.
    testing::LanPhone phone{std::string(kServeAccount), std::string(kServePhone)};
    if (auto refused = phone.pair(app)) FAIL() << *refused;
    const auto pushed = phone.push("push.tls", nullptr, 2);
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump();
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 2u) << pushed.body.dump();
    EXPECT_TRUE(phone.pull_until("evt.phone.push.tls.2").is_object());
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

}  // namespace
}  // namespace orvel
