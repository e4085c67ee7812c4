#include "platform/shell/desktop_shell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

extern char** environ;

// GTK, WebKit and their libraries keep process-lifetime allocations that the leak
// checker of sanitizer builds would report; the shell's own code is still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
           "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\n"
           "leak:libpango\nleak:libcairo.so\nleak:libX11.so\nleak:libatk\nleak:libdbus\nleak:libepoxy\n";
}

namespace orvel::platform {
namespace {

// A private X server for the test when the machine has no display.
class PrivateXServer {
public:
    PrivateXServer() {
        if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return;
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        std::string fd_text = std::to_string(pipe_fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end must survive exec: hand it over as a plain descriptor.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        std::string number;
        char c;
        while (pid_ > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(pipe_fds[0]);
        if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

constexpr std::string_view kTestPage = R"(<!doctype html><html><head><title>loading</title>
<script type="module" crossorigin src="/assets/module.js"></script></head><body><script>
  const ipc = window.__ORVEL_IPC__;
  window.results = { inShell: typeof ipc, events: [] };
  if (ipc) {
    const handler = ipc.registerCallback((message) => window.results.events.push(message));
    ipc.invoke("event:listen", { event: "quarn://run", handler }).then((id) => { window.results.listenId = id; });
    ipc.invoke("echo_args", { conversationId: "c1" }).then(
      (value) => { window.results.call = value; },
      (error) => { window.results.callError = error; });
    ipc.invoke("window:close", {}).then(() => { window.results.acl = "resolved"; }, (error) => { window.results.acl = error; });
    ipc.invoke("fail_command", {}).then(
      () => { window.results.failed = "resolved"; },
      (error) => { window.results.failed = error; });
  }
  document.title = "ready";
</script></body></html>)";

// Evaluates a script in a window and waits for its text.
std::string evaluate(DesktopShell& shell, std::string_view label, std::string script) {
    std::optional<Result<std::string>> result;
    shell.evaluate_script(label, std::move(script), [&](Result<std::string> value) { result = std::move(value); });
    shell.pump_until([&] { return result.has_value(); }, std::chrono::seconds(10));
    if (!result) return "<no answer>";
    return *result ? **result : "<error: " + result->error() + ">";
}

TEST(DesktopShell, MainWindowPageCallsTheCoreAndOtherOriginsGetNoIpc) {
    PrivateXServer display;
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    ShellHost host;
    host.invoke = [](ShellInvocation call, ShellReply reply) {
        if (call.command == "echo_args")
            return reply.resolve(nlohmann::json{{"args", call.args}, {"window", call.window_label}});
        if (call.command == "fail_command") return reply.reject("Unable to do it: because");
        reply.reject("Command " + call.command + " not found");
    };
    host.serve_asset = [](std::string_view path) -> std::optional<ShellAsset> {
        if (path == "/assets/module.js")
            return ShellAsset{"localStorage.setItem('module', 'loaded'); window.moduleLoaded = 'loaded';", "text/javascript"};
        return ShellAsset{std::string(kTestPage), "text/html"};
    };

    DesktopShell shell(host, DesktopShellOptions{.single_instance = false, .handle_signals = false});
    int exit_events = 0, exit_requested_events = 0;
    std::string failure;
    ShellCallbacks callbacks;
    callbacks.on_run_event = [&](Shell&, RunEvent event) {
        (event == RunEvent::exit ? exit_events : exit_requested_events)++;
    };
    callbacks.setup = [&](Shell&) {
        // Runs once the main window exists; the checks drive the loop themselves.
        shell.post_to_loop([&] {
                auto wait_until = [&](const std::function<bool()>& done) {
                    return shell.pump_until(done, std::chrono::seconds(30));
                };
                auto results = [&](std::string_view label, const char* expression) {
                    return evaluate(shell, label, std::string("JSON.stringify(") + expression + ")");
                };
                bool loaded = wait_until([&] {
                    return results("main", "window.results && window.results.call && window.results.failed && "
                                           "window.results.listenId") == "1";
                });
                EXPECT_TRUE(loaded) << results("main", "window.results");
                EXPECT_EQ(results("main", "location.protocol + '//' + location.host"), "\"orvel://localhost\"")
                    << results("main", "[location.href, document.title, String(window.results && window.results.inShell)]");
                EXPECT_EQ(results("main", "window.isSecureContext"), "true");
                // Module scripts with crossorigin load from the application's origin.
                EXPECT_TRUE(wait_until([&] { return results("main", "window.moduleLoaded") == "\"loaded\""; }));
                EXPECT_EQ(results("main", "(localStorage.setItem('orvel_theme', 'light'), localStorage.getItem('orvel_theme'))"),
                          "\"light\"");
                EXPECT_EQ(results("main", "window.results.inShell"), "\"object\"");
                EXPECT_EQ(results("main", "window.results.call"),
                          R"({"args":{"conversationId":"c1"},"window":"main"})");
                EXPECT_EQ(results("main", "window.results.failed"), "\"Unable to do it: because\"");
                EXPECT_EQ(results("main", "window.results.acl"), "\"Command window:close not allowed by ACL\"");

                shell.emit("quarn://run", R"({"runId":"run-1","status":"preparing"})");
                EXPECT_TRUE(wait_until([&] { return results("main", "window.results.events.length") == "1"; }));
                EXPECT_EQ(results("main", "window.results.events[0]"),
                          R"({"event":"quarn://run","id":1,"payload":{"runId":"run-1","status":"preparing"}})");

                // An outside page, even in a window labelled like an app window, gets no IPC object.
                ASSERT_TRUE(shell.open_window("pellion-session-0123456789ab",
                                              "data:text/html,<title>x</title><script>document.title='loaded'</script>",
                                              "outside"));
                EXPECT_TRUE(wait_until([&] {
                    return results("pellion-session-0123456789ab", "document.title") == "\"loaded\"";
                }));
                EXPECT_EQ(results("pellion-session-0123456789ab", "typeof window.__ORVEL_IPC__"), "\"undefined\"");
                // An app-origin page in a window that is no app window gets none either.
                ASSERT_TRUE(shell.open_window("provider-oauth", "/index.html", "provider"));
                EXPECT_TRUE(wait_until([&] { return results("provider-oauth", "document.title") == "\"ready\""; }));
                EXPECT_EQ(results("provider-oauth", "typeof window.__ORVEL_IPC__"), "\"undefined\"");
                EXPECT_TRUE(shell.close_window("provider-oauth"));
                EXPECT_FALSE(shell.has_window("provider-oauth"));
                // Events after a window went away reach the pages that remain.
                shell.emit("quarn://run", R"({"runId":"run-2"})");
                EXPECT_TRUE(wait_until([&] { return results("main", "window.results.events.length") == "2"; }));

                shell.request_exit();
            });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    EXPECT_EQ(exit_requested_events, 1);
    EXPECT_EQ(exit_events, 1);
}

}  // namespace
}  // namespace orvel::platform
