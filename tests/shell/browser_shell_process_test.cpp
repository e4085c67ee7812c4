// The orvel-os executable in browser-shell mode, as scripts/run and a browser use it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::raw_request;

// Listens on a free loopback port for the test's lifetime.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    void release() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct ReadyLine {
    std::uint16_t port = 0;
    std::string token;
};

// The app started with `environment`, its output kept in `output`, and its ready line.
std::pair<std::unique_ptr<testing::BrowserShellApp>, ReadyLine> start_app(
    const std::vector<std::pair<std::string, std::string>>& environment, const fs::path& output) {
    auto app = std::make_unique<testing::BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, output);
    auto [port, token] = app->wait_ready(std::chrono::seconds(30));
    return {std::move(app), ReadyLine{port, token}};
}

testing::RawResponse call(const ReadyLine& ready, std::string_view body, bool with_token = true) {
    std::string headers = "Host: 127.0.0.1:" + std::to_string(ready.port) + "\r\n";
    if (with_token) headers += "Authorization: Bearer " + ready.token + "\r\n";
    return raw_request(ready.port, "POST", "/__orvel/ipc", headers, body);
}

fs::path fresh_root(std::string_view name) {
    auto root = fs::temp_directory_path() / ("orvel-process-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    return root;
}

TEST(BrowserShellProcess, AnotherListenerOnTheGuardPortMeansRepairModeAndNoMigration) {
    HeldPort held;
    auto root = fresh_root("held");
    testing::TempFolder output("process-held");
    auto [app, ready] = start_app({{"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(held.port())},
                                   {"ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").string()}},
                                  output.path());
    ASSERT_NE(ready.port, 0) << app->standard_error();
    EXPECT_EQ(ready.token.size(), 43u);

    auto status = call(ready, R"({"cmd":"read_workspace_repair_status"})");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body,
              R"({"ok":true,"value":{"required":true,"message":"ORVEL OS entered non-destructive repair mode; the workspace was not migrated.","details":["ORVEL OS could not acquire its local single-instance guard. Close the other ORVEL OS process and try again."]}})");
    EXPECT_FALSE(fs::exists(root)) << "nothing may be created under the workspace root";
    EXPECT_EQ(call(ready, R"({"cmd":"read_workspace_repair_status"})", false).status, 401);
    EXPECT_EQ(app->stop(), 0);
    fs::remove_all(root);
}

TEST(BrowserShellProcess, FirstStartIsReadyAndAnswersOnlyWithTheToken) {
    const char* require = std::getenv("ORVEL_TEST_REQUIRE_KEYRING");
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !(require && std::string_view(require) == "1"))
        GTEST_SKIP() << "needs a session bus with a Secret Service (scripts/test provides one)";
    HeldPort free_port;
    free_port.release();
    auto root = fresh_root("ready");
    testing::TempFolder output("process-ready");
    auto [app, ready] = start_app({{"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port.port())},
                                   {"ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").string()}},
                                  output.path());
    ASSERT_NE(ready.port, 0) << app->standard_error();

    auto status = call(ready, R"({"cmd":"read_workspace_repair_status"})");
    EXPECT_EQ(status.body,
              R"({"ok":true,"value":{"required":false,"message":"ORVEL OS workspace is ready.","details":[]}})");
    EXPECT_EQ(call(ready, R"({"cmd":"read_workspace_repair_status"})", false).status, 401);
    EXPECT_EQ(call(ready, R"({"cmd":"no_such_command_x"})").body,
              R"({"ok":false,"error":"Command no_such_command_x not found"})");
    EXPECT_TRUE(fs::exists(root / "workspace" / "system" / "orvel.db"));
    EXPECT_EQ(app->stop(), 0);
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvel
