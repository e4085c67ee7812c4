// The orvel-os executable in browser-shell mode, as scripts/run and a browser use it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fixtures/loopback_ports.h"
#include "fixtures/private_x_server.h"
#include "fixtures/run_program.h"
#include "fixtures/wait_until.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"
#include "workspace/workspace_lock.h"

extern char** environ;

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::raw_request;

// Listens on a free loopback port for the test's lifetime.
class HeldPort {
public:
    // A free port of its own, from outside the ports the kernel hands out, when none is named.
    HeldPort() { fd_ = testing::bind_free_loopback_port(port_, true); }
    explicit HeldPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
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

// What only a window, the tray or a notification needs: the desktop module and
// the libraries behind it.
constexpr std::string_view kDesktopLibraries[] = {
    "orvel-os-desktop.so", "libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
    "libnotify.so", "libayatana-appindicator3.so", "libgstreamer-1.0.so"};

// Which of the libraries a process has mapped, in the order given.
std::vector<std::string> mapped_libraries(pid_t pid, std::span<const std::string_view> libraries) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string_view> mapped;
    for (std::string line; std::getline(maps, line);)
        for (auto library : libraries)
            if (line.find(library) != std::string::npos) mapped.insert(library);
    std::vector<std::string> out;
    for (auto library : libraries)
        if (mapped.contains(library)) out.emplace_back(library);
    return out;
}

std::vector<std::string> mapped_desktop_libraries(pid_t pid) { return mapped_libraries(pid, kDesktopLibraries); }

// The command names of every process below `pid`.
std::set<std::string> descendant_commands(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            out.insert(name);
            out.merge(descendant_commands(child));
        }
    }
    return out;
}

// orvel-os with its standard output on a pipe: the browser shell, or with
// `on_display` the desktop shell on this process's display.
class AppProcess {
public:
    AppProcess(const std::vector<std::pair<std::string, std::string>>& environment, bool on_display = false,
               const std::vector<std::string>& arguments = {}) {
        int pipe_fds[2];
        int error_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0 || ::pipe2(error_fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            bool replaced = !on_display && (text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0);
            for (const auto& [name, value] : environment) replaced = replaced || text.rfind(name + "=", 0) == 0;
            if (!replaced) variables.emplace_back(text);
        }
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, error_fds[1], STDERR_FILENO);
        std::vector<const char*> argv{ORVEL_OS_EXECUTABLE};
        if (!on_display) argv.push_back("--browser-shell");
        for (const auto& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ORVEL_OS_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv.data()), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        ::close(error_fds[1]);
        stdout_fd_ = pipe_fds[0];
        stderr_fd_ = error_fds[0];
    }
    ~AppProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        if (stderr_fd_ >= 0) ::close(stderr_fd_);
    }

    // What it wrote to standard error so far (the lines before the ready line are all in).
    std::string error_output() {
        for (pollfd p{stderr_fd_, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
            char chunk[512];
            auto n = ::read(stderr_fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            errors_.append(chunk, static_cast<std::size_t>(n));
        }
        return errors_;
    }

    // Every line printed within the time limit, or until the first line.
    std::string first_line(std::chrono::seconds limit = testing::kPatience) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char chunk[512];
            auto n = ::read(stdout_fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            output_.append(chunk, static_cast<std::size_t>(n));
        }
        return output_.substr(0, output_.find('\n'));
    }

    // SIGTERM, then the exit status (-1 when it did not end in time).
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!testing::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The exit status once it ended by itself (-1 when it did not end in time).
    int wait_exit() {
        int status = 0;
        if (!testing::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string output_;
    std::string errors_;
};

struct ReadyLine {
    std::uint16_t port = 0;
    std::string token;
};

ReadyLine parse_ready_line(const std::string& line) {
    const std::string prefix = "ORVEL OS browser shell: http://127.0.0.1:";
    ReadyLine ready;
    if (line.rfind(prefix, 0) != 0) return ready;
    auto slash = line.find('/', prefix.size());
    ready.port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
    auto token_at = line.find("#token=");
    if (token_at != std::string::npos) ready.token = line.substr(token_at + 7);
    return ready;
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

// A copy the guard's holder cannot take over from (here it is stopped and answers
// nothing on the port) runs in repair mode and creates nothing.
TEST(BrowserShellProcess, ASecondCopyOnTheGuardPortMeansRepairModeAndNoMigration) {
    HeldPort free_port;
    free_port.release();
    auto first_root = fresh_root("first");
    AppProcess first({{"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port.port())},
                      {"ORVEL_OS_WORKSPACE_ROOT", (first_root / "workspace").string()}});
    ASSERT_NE(parse_ready_line(first.first_line()).port, 0) << first.output();
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    auto root = fresh_root("held");
    AppProcess app({{"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port.port())},
                    {"ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").string()}});
    auto line = app.first_line();
    auto ready = parse_ready_line(line);
    ASSERT_NE(ready.port, 0) << line;
    EXPECT_EQ(ready.token.size(), 43u);

    auto status = call(ready, R"({"cmd":"read_workspace_repair_status"})");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body,
              R"({"ok":true,"value":{"required":true,"message":"ORVEL OS entered non-destructive repair mode; the workspace was not migrated.","details":["ORVEL OS could not acquire its local single-instance guard. Close the other ORVEL OS process and try again."]}})");
    EXPECT_FALSE(fs::exists(root)) << "nothing may be created under the workspace root";
    EXPECT_EQ(call(ready, R"({"cmd":"read_workspace_repair_status"})", false).status, 401);
    EXPECT_EQ(app.stop(), 0);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(first.stop(), 0);
    fs::remove_all(root);
    fs::remove_all(first_root);
}

TEST(BrowserShellProcess, FirstStartIsReadyAndAnswersOnlyWithTheToken) {
    const char* require = std::getenv("ORVEL_TEST_REQUIRE_KEYRING");
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !(require && std::string_view(require) == "1"))
        GTEST_SKIP() << "needs a session bus with a Secret Service (scripts/test provides one)";
    HeldPort free_port;
    free_port.release();
    auto root = fresh_root("ready");
    AppProcess app({{"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port.port())},
                    {"ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").string()}});
    auto ready = parse_ready_line(app.first_line());
    ASSERT_NE(ready.port, 0) << app.output();

    auto status = call(ready, R"({"cmd":"read_workspace_repair_status"})");
    EXPECT_EQ(status.body,
              R"({"ok":true,"value":{"required":false,"message":"ORVEL OS workspace is ready.","details":[]}})");
    EXPECT_EQ(call(ready, R"({"cmd":"read_workspace_repair_status"})", false).status, 401);
    EXPECT_EQ(call(ready, R"({"cmd":"no_such_command_x"})").body,
              R"({"ok":false,"error":"Command no_such_command_x not found"})");
    // The shell's own operations pass the app's permission table: what it grants
    // the main window and this shell has, what it grants and this shell lacks,
    // and what it never grants.
    const std::pair<std::string_view, std::string_view> shell_operations[] = {
        {R"({"cmd":"dialog:open","args":{"options":{}}})",
         R"({"ok":false,"error":"File dialogs require the installed ORVEL OS desktop app."})"},
        {R"({"cmd":"windows:title"})", R"({"ok":false,"error":"Command windows:title not found"})"},
        {R"({"cmd":"windows:close"})", R"({"ok":false,"error":"Command windows:close not allowed by ACL"})"},
        {R"({"cmd":"opener:open_url"})", R"({"ok":false,"error":"Command opener:open_url not allowed by ACL"})"},
    };
    for (const auto& [request, answer] : shell_operations) EXPECT_EQ(call(ready, request).body, answer) << request;
    EXPECT_TRUE(fs::exists(root / "workspace" / "system" / "orvel.db"));
    // Ready and answering without a window: none of the desktop libraries is
    // loaded, and libcurl waits for the first request.
    EXPECT_EQ(call(ready, R"({"cmd":"read_background_companion_status"})").status, 200);
    EXPECT_EQ(mapped_desktop_libraries(app.pid()), std::vector<std::string>{});
    constexpr std::string_view network[] = {"libcurl.so"};
    EXPECT_EQ(mapped_libraries(app.pid(), network), std::vector<std::string>{});
    EXPECT_EQ(app.stop(), 0);
    fs::remove_all(root);
}

// The page keeps its storage per origin: each workspace comes back on the port it
// had, unless that port is taken or --port names another.
TEST(BrowserShellProcess, EachWorkspaceComesBackOnItsPortUnlessTakenOrNamed) {
    HeldPort guard_port;
    guard_port.release();
    const auto root = fresh_root("port");
    const auto workspace = root / "workspace";
    const std::vector<std::pair<std::string, std::string>> environment{
        {"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(guard_port.port())},
        {"ORVEL_OS_WORKSPACE_ROOT", workspace.string()}};
    struct Start {
        std::uint16_t port;
        std::string errors;
    };
    auto start = [&](std::vector<std::string> arguments = {}) {
        AppProcess app(environment, false, arguments);
        const auto ready = parse_ready_line(app.first_line());
        Start started{ready.port, app.error_output()};
        EXPECT_EQ(app.stop(), 0) << app.output();
        return started;
    };
    const auto record = workspace / "system" / "browser-shell-port";
    const auto first = start();
    ASSERT_NE(first.port, 0) << first.errors;
    std::ifstream written(record);
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(first.port) + "\n");
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(start().port, first.port);

    std::uint16_t moved = 0;
    {
        HeldPort taken(first.port);
        const auto again = start();
        moved = again.port;
        ASSERT_NE(moved, 0);
        EXPECT_NE(moved, first.port);
        // The holder is named, and the tab still open at the old port is warned off.
        EXPECT_NE(again.errors.find("ORVEL OS browser shell: port " + std::to_string(first.port) +
                                    ", which this workspace used before, is taken by process " +
                                    std::to_string(::getpid()) + " ("),
                  std::string::npos)
            << again.errors;
        EXPECT_NE(again.errors.find("; using port " + std::to_string(moved) + ". Do not use a tab still open at port " +
                                    std::to_string(first.port) + ": what answers there is not ORVEL OS."),
                  std::string::npos)
            << again.errors;
    }
    EXPECT_EQ(start().port, moved) << "the new port is the one to come back to";

    HeldPort named;
    named.release();
    const auto chosen = start({"--port", std::to_string(named.port())});
    EXPECT_EQ(chosen.port, named.port());
    EXPECT_EQ(chosen.errors.find("is taken"), std::string::npos) << chosen.errors;

    // An unreadable record is no port at all: any free one, and no complaint.
    for (const std::string& corrupt : std::vector<std::string>{"70000\n", "port\n", "", std::string(40, '7')}) {
        std::ofstream(record, std::ios::binary | std::ios::trunc) << corrupt;
        const auto fresh = start();
        EXPECT_NE(fresh.port, 0) << corrupt;
        EXPECT_EQ(fresh.errors.find("is taken"), std::string::npos) << fresh.errors;
    }
    fs::remove_all(root);
}

// A record that is no file does not hold the start; a copy still running on the
// workspace's port is named as the holder, not as "taken".
TEST(BrowserShellProcess, ARecordThatIsNoFileOrAPortAnotherCopyHoldsIsSaidPlainly) {
    HeldPort guard_port;
    guard_port.release();
    const auto root = fresh_root("port-holder");
    const auto workspace = root / "workspace";
    const std::vector<std::pair<std::string, std::string>> environment{
        {"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(guard_port.port())},
        {"ORVEL_OS_WORKSPACE_ROOT", workspace.string()}};
    const auto record = workspace / "system" / "browser-shell-port";
    {
        AppProcess first(environment);
        ASSERT_NE(parse_ready_line(first.first_line()).port, 0) << first.error_output();
        EXPECT_EQ(first.stop(), 0);
    }
    fs::remove(record);
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    AppProcess running(environment);
    const auto held = parse_ready_line(running.first_line());
    ASSERT_NE(held.port, 0) << "a FIFO at the record held the start: " << running.error_output();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));

    // On a guard port of its own, with the first held still so that it takes no
    // launch over (answering, it would take this one on either port), the second
    // comes as far as the page's port.
    HeldPort second_guard_port;
    second_guard_port.release();
    ASSERT_EQ(::kill(running.pid(), SIGSTOP), 0);
    AppProcess second({{"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(second_guard_port.port())},
                       {"ORVEL_OS_WORKSPACE_ROOT", workspace.string()}});
    const auto moved = parse_ready_line(second.first_line());
    ASSERT_EQ(::kill(running.pid(), SIGCONT), 0);
    ASSERT_NE(moved.port, 0) << second.error_output();
    const auto errors = second.error_output();
    EXPECT_NE(errors.find("ORVEL OS browser shell: port " + std::to_string(held.port) +
                          ", which this workspace used before, is held by another copy of ORVEL OS that is still "
                          "running; using port " +
                          std::to_string(moved.port) + "."),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("is taken"), std::string::npos) << errors;
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(running.stop(), 0);
    fs::remove_all(root);
}

TEST(DesktopShellProcess, LoadsTheDesktopModuleAndOpensTheMainPage) {
    testing::ensure_private_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    HeldPort free_port;
    free_port.release();
    auto root = fresh_root("desktop");
    AppProcess app({{"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port.port())},
                    {"ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").string()}},
                   true);
    // The main window's page runs in a web process of its own, started once the
    // window has loaded it.
    const bool page_running = testing::wait_until([&] {
        return descendant_commands(app.pid()).contains("WebKitWebProces");  // 15 characters at most
    });
    EXPECT_TRUE(page_running) << app.output();
    auto mapped = mapped_desktop_libraries(app.pid());
    EXPECT_NE(std::find(mapped.begin(), mapped.end(), "orvel-os-desktop.so"), mapped.end());
    EXPECT_NE(std::find(mapped.begin(), mapped.end(), "libwebkit2gtk-4.1.so"), mapped.end());
    EXPECT_EQ(app.stop(), 0);
    fs::remove_all(root);
}

// The map state xwininfo gives the window of this title on the display
// ("IsViewable", "IsUnMapped"), or empty when there is none.
std::string window_map_state(const std::string& title, const fs::path& folder) {
    const auto answer = folder / "xwininfo.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"xwininfo", "-name", title};
    std::vector<char*> raw;
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);
    pid_t child = 0;
    int status = 0;
    const bool ran = ::posix_spawnp(&child, raw[0], &actions, nullptr, raw.data(), environ) == 0 &&
                     ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!ran) return {};
    std::ifstream in(answer);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string lead = "Map State: ";
    const auto at = text.find(lead);
    if (at == std::string::npos) return {};
    const auto from = at + lead.size();
    return text.substr(from, text.find('\n', from) - from);
}

// A second desktop launch while the first runs as a login launch of a tray
// companion (no window at all) hands over and ends, and the first brings its
// main window up: on the first's guard port, and on another one through the
// port the workspace's lock names.
TEST(DesktopShellProcess, ASecondLaunchBringsTheFirstsWindowForward) {
    testing::ensure_private_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    HeldPort free_port;
    free_port.release();
    auto root = fresh_root("desktop-second-launch");
    const std::vector<std::pair<std::string, std::string>> environment{
        {"ORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port.port())},
        {"ORVEL_OS_WORKSPACE_ROOT", (root / "workspace").string()}};
    {
        // A first start makes the companion's settings; closing to the tray is
        // then chosen, as its settings screen saves it.
        AppProcess once(environment, true);
        ASSERT_TRUE(testing::wait_until([&] { return descendant_commands(once.pid()).contains("WebKitWebProces"); }))
            << once.error_output();
        ASSERT_EQ(once.stop(), 0) << once.error_output();
    }
    ASSERT_EQ(testing::run_sqlite((root / "workspace" / "system" / "orvel.db").string(),
                                  "UPDATE desktop_background_companion SET close_to_tray = 1"),
              0);
    const auto lock_file = workspace_lock_file(root / "workspace");
    for (const bool another_port : {false, true}) {
        AppProcess first(environment, true, {"--background"});
        const auto held = std::to_string(first.pid()) + " running " + std::to_string(free_port.port()) + "\n";
        ASSERT_TRUE(testing::wait_until([&] {
            std::ifstream in(lock_file);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == held;
        })) << first.error_output();
        ASSERT_NE(window_map_state("ORVEL OS", root), "IsViewable");

        auto second_environment = environment;
        HeldPort other_port;
        other_port.release();
        if (another_port) second_environment[0].second = std::to_string(other_port.port());
        AppProcess second(second_environment, true);
        EXPECT_EQ(second.wait_exit(), 0) << another_port << ": " << second.error_output();
        EXPECT_EQ(second.first_line(std::chrono::seconds(1)), "") << another_port;
        std::string state;
        EXPECT_TRUE(testing::wait_until([&] { return (state = window_map_state("ORVEL OS", root)) == "IsViewable"; }))
            << another_port << ": " << state << "\n" << first.error_output();
        EXPECT_EQ(first.stop(), 0) << first.error_output();
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvel
