#include "platform/shell/desktop_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "context/frontend_assets.h"
#include "fixtures/private_x_server.h"
#include "shell/desktop_shell_test_support.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel::platform {
namespace {

void ensure_display() { testing::ensure_private_display(); }

constexpr std::string_view kTestPage = R"(<!doctype html><html><head><title>loading</title>
<script type="module" crossorigin src="/assets/module.js"></script></head><body><script>
  const ipc = window.__ORVEL_IPC__;
  window.results = { inShell: typeof ipc, events: [] };
  if (ipc) {
    const handler = ipc.registerCallback((message) => window.results.events.push(message));
    ipc.invoke("event:listen", { event: "quarn://run", handler }).then((id) => { window.results.listenId = id; });
    window.results.large = [];
    const textHandler = ipc.registerCallback((message) => window.results.large.push(message));
    ipc.invoke("event:listen", { event: "teams://delegation-progress", handler: textHandler, text: true });
    ipc.invoke("echo_args", { conversationId: "c1" }).then(
      (value) => { window.results.call = value; },
      (error) => { window.results.callError = error; });
    // Asked for text: a success's value as its JSON text, a refusal as ever.
    ipc.invoke("echo_args", { conversationId: "c1" }, { text: true }).then(
      (value) => { window.results.callText = value; },
      (error) => { window.results.callTextError = error; });
    ipc.invoke("fail_command", {}, { text: true }).then(
      () => { window.results.failedText = "resolved"; },
      (error) => { window.results.failedText = error; });
    ipc.invoke("window:close", {}).then(() => { window.results.acl = "resolved"; }, (error) => { window.results.acl = error; });
    ipc.invoke("fail_command", {}).then(
      () => { window.results.failed = "resolved"; },
      (error) => { window.results.failed = error; });
    // A text the bridge never writes: a key written twice is refused by name, never echoed.
    window.webkit.messageHandlers.orvelIpc
      .postMessage('{"cmd":"echo_args","args":{"input":{"entryId":"a","entryId":"b"}}}')
      .then((reply) => { window.results.repeated = JSON.parse(reply); });
  }
  document.title = "ready";
</script></body></html>)";

TEST(DesktopShell, MainWindowPageCallsTheCoreAndOtherOriginsGetNoIpc) {
    // The page bridge and the sign-in scripts are the front end's: a build without it has neither.
    if (frontend_page_bridge().empty()) GTEST_SKIP() << "this build embeds no front end";
    ensure_display();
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

    DesktopShell shell(host, DesktopShellOptions{.single_instance = false, .handle_signals = false,
                                                 .page_bridge = frontend_page_bridge()});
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
                    return shell.pump_until_for_testing(done, orvel::testing::kPatience);
                };
                auto results = [&](std::string_view label, const char* expression) {
                    return evaluate(shell, label, std::string("JSON.stringify(") + expression + ")");
                };
                bool loaded = wait_until([&] {
                    return results("main", "window.results && window.results.call && window.results.failed && "
                                           "window.results.callText && window.results.failedText && "
                                           "window.results.repeated && window.results.listenId") == "1";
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
                EXPECT_EQ(results("main", "window.results.callText"),
                          R"({"text":"{\"args\":{\"conversationId\":\"c1\"},\"window\":\"main\"}"})");
                EXPECT_EQ(results("main", "window.results.failedText"), "\"Unable to do it: because\"");
                EXPECT_EQ(results("main", "window.results.acl"), "\"Command window:close not allowed by ACL\"");
                EXPECT_EQ(results("main", "window.results.repeated"),
                          R"({"ok":false,"error":"Invalid IPC request: duplicate key `entryId`"})");

                shell.emit("quarn://run", R"({"runId":"run-1","status":"preparing"})");
                EXPECT_TRUE(wait_until([&] { return results("main", "window.results.events.length") == "1"; }));
                EXPECT_EQ(results("main", "window.results.events[0]"),
                          R"({"event":"quarn://run","id":1,"payload":{"runId":"run-1","status":"preparing"}})");

                // A listener that asks for a large event's text gets it parsed all the same: this
                // shell hands the page every event as an object.
                std::string teams;
                for (int index = 0; index < 80; ++index)
                    teams += (index ? "," : "") + std::string(R"({"name":"Crew )") + std::to_string(index) +
                             R"(","notes":")" + std::string(1000, 'x') + "\"}";
                const std::string large = R"({"teamsState":{"teams":[)" + teams + "]}}";
                EXPECT_GT(large.size(), 65536u);
                shell.emit("teams://delegation-progress", large);
                EXPECT_TRUE(wait_until([&] { return results("main", "window.results.large.length") == "1"; }));
                EXPECT_EQ(results("main", "[typeof window.results.large[0].text, window.results.large[0].event]"),
                          R"(["undefined","teams://delegation-progress"])");
                EXPECT_EQ(results("main", "window.results.large[0].payload.teamsState.teams[79].name"), "\"Crew 79\"");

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

// The page of the held-call case: each load asks for a slow write and a slow read and counts
// the events it hears; a listener that throws stands for a page whose event handling fails.
constexpr std::string_view kHeldCallPage = R"(<!doctype html><html><body><script>
  const ipc = window.__ORVEL_IPC__;
  window.heard = [];
  window.answers = [];
  const thrower = ipc.registerCallback(() => { throw new Error("a handler failed"); });
  const counter = ipc.registerCallback((message) => window.heard.push(message.payload ? message.payload.n : null));
  Promise.all([
    ipc.invoke("event:listen", { event: "test://tick", handler: thrower }),
    ipc.invoke("event:listen", { event: "test://tick", handler: counter }),
  ]).then(() => {
    window.listening = true;
    for (const cmd of ["slow_write", "slow_read"])
      ipc.invoke(cmd, { load: performance.timeOrigin }).then(
        (value) => window.answers.push(cmd + " " + JSON.stringify(value)),
        (error) => window.answers.push(cmd + " refused " + error));
  });
</script></body></html>)";

// The desktop window answers each call through the reply of the script message that asked, not
// over an event stream: nothing can drop between the core's answer and the page but the page
// itself. A slow call's answer arrives after events failed in the page, after events it never
// read (sent while it reloaded) and after malformed ones; a reload under a held write runs the
// write once, and the new page's calls are answered as before.
TEST(DesktopShell, HeldCallsAreAnsweredOnceOverEventHiccupsAndAReload) {
    // The page bridge and the sign-in scripts are the front end's: a build without it has neither.
    if (frontend_page_bridge().empty()) GTEST_SKIP() << "this build embeds no front end";
    ensure_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    std::mutex mutex;
    std::vector<std::pair<std::string, ShellReply>> held;
    std::map<std::string, int> runs;
    ShellHost host;
    host.invoke = [&](ShellInvocation call, ShellReply reply) {
        std::lock_guard lock(mutex);
        ++runs[call.command];
        held.emplace_back(call.command, std::move(reply));
    };
    host.serve_asset = [](std::string_view) -> std::optional<ShellAsset> {
        return ShellAsset{std::string(kHeldCallPage), "text/html"};
    };
    auto held_count = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    // Answers every held call from a thread of its own, as the core's workers do.
    auto answer_held = [&](std::string_view tag) {
        std::vector<std::pair<std::string, ShellReply>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(held);
        }
        std::thread([taken = std::move(taken), tag = std::string(tag)] {
            for (const auto& [command, reply] : taken) reply.resolve(nlohmann::json{{"done", command}, {"tag", tag}});
        }).join();
    };

    DesktopShell shell(host, DesktopShellOptions{.single_instance = false, .handle_signals = false,
                                                 .page_bridge = frontend_page_bridge()});
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            auto wait_until = [&](const std::function<bool()>& done) {
                return shell.pump_until_for_testing(done, orvel::testing::kPatience);
            };
            auto value = [&](const char* expression) {
                return evaluate(shell, "main", std::string("JSON.stringify(") + expression + ")");
            };
            ASSERT_TRUE(wait_until([&] { return held_count() == 2; }));

            // A reload while the first page's calls are held: the core has them once, and the
            // new page asks afresh. The events meanwhile reach the old page, or the new one
            // once it listens, each once and in order.
            evaluate(shell, "main", "location.reload()");
            for (int n = 1; n <= 3; ++n) shell.emit("test://tick", "{\"n\":" + std::to_string(-n) + "}");
            ASSERT_TRUE(wait_until([&] { return held_count() == 4; }));
            EXPECT_EQ(value("window.listening"), "true");
            // The old page's answer and refusal reach no page: WebKit would settle them in this one.
            std::vector<std::pair<std::string, ShellReply>> first_page;
            {
                std::lock_guard lock(mutex);
                first_page.assign(held.begin(), held.begin() + 2);
                held.erase(held.begin(), held.begin() + 2);
            }
            first_page.at(0).second.resolve(nlohmann::json{{"done", first_page.at(0).first}, {"tag", "old page"}});
            first_page.at(1).second.reject("Unable to answer the old page");

            // Events whose first handler throws, one of another name and a malformed one, while
            // the new page's calls are still held.
            for (int n = 1; n <= 50; ++n) shell.emit("test://tick", "{\"n\":" + std::to_string(n) + "}");
            shell.emit("test://other", "{\"n\":0}");
            shell.emit("test://tick", "");
            const char* after_reload = "window.heard.filter((n) => n === null || n > 0)";
            EXPECT_TRUE(wait_until([&] { return value((std::string(after_reload) + ".length").c_str()) == "51"; }))
                << value("window.heard");
            EXPECT_EQ(value("window.answers"), "[]");

            answer_held("new page");
            EXPECT_TRUE(wait_until([&] { return value("window.answers.length") == "2"; })) << value("window.answers");
            const auto answers = value("window.answers.sort()");
            EXPECT_EQ(answers, R"(["slow_read {\"done\":\"slow_read\",\"tag\":\"new page\"}",)"
                               R"("slow_write {\"done\":\"slow_write\",\"tag\":\"new page\"}"])");
            // The events after the reload reached the page in the order sent, none twice, after
            // whatever it heard of those sent during the reload.
            std::string expected = "[";
            for (int n = 1; n <= 50; ++n) expected += std::to_string(n) + ",";
            EXPECT_EQ(value(after_reload), expected + "null]");
            const auto during = value("window.heard.filter((n) => n !== null && n < 0)");
            EXPECT_TRUE(during == "[]" || during == "[-3]" || during == "[-2,-3]" || during == "[-1,-2,-3]") << during;
            EXPECT_EQ(value("window.heard.findLastIndex((n) => n !== null && n < 0) < window.heard.indexOf(1)"), "true");
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs, (std::map<std::string, int>{{"slow_read", 2}, {"slow_write", 2}}));
}

struct MainWindowLook {
    bool exists = false;
    bool visible = false;
    bool has_header_bar = false;
    bool shows_close_button = false;
    std::string header_title;
};

MainWindowLook look_at_main(DesktopShell& shell) {
    MainWindowLook look;
    (void)shell.with_native_window("main", [&](void* native) {
        look.exists = true;
        look.visible = gtk_widget_get_visible(GTK_WIDGET(native));
        GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(native));
        if (!titlebar || !GTK_IS_HEADER_BAR(titlebar)) return;
        look.has_header_bar = true;
        look.shows_close_button = gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(titlebar));
        const char* title = gtk_header_bar_get_title(GTK_HEADER_BAR(titlebar));
        look.header_title = title ? title : "";
    });
    return look;
}

ShellHost plain_page_host() {
    ShellHost host;
    host.serve_asset = [](std::string_view) -> std::optional<ShellAsset> {
        return ShellAsset{"<!doctype html><title>ready</title>", "text/html"};
    };
    return host;
}

// A login launch: no window during setup, then "main" waits hidden with its
// header bar until the tray or a second launch shows it.
TEST(DesktopShell, LoginLaunchKeepsMainHiddenUntilTheFirstShow) {
    ensure_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    DesktopShell shell(plain_page_host(),
                       DesktopShellOptions{.single_instance = false, .show_main_window = false, .handle_signals = false,
                                           .page_bridge = frontend_page_bridge()});
    bool had_main_during_setup = true;
    MainWindowLook after_setup, after_show;
    bool shown = false;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        had_main_during_setup = shell.has_window("main");
        shell.post_to_loop([&] {
            after_setup = look_at_main(shell);
            shown = shell.show_window("main").has_value();
            after_show = look_at_main(shell);
            // The hidden window's page loaded too.
            EXPECT_TRUE(shell.pump_until_for_testing([&] { return evaluate(shell, "main", "document.title") == "ready"; },
                                         orvel::testing::kPatience));
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    EXPECT_FALSE(had_main_during_setup);
    EXPECT_TRUE(after_setup.exists);
    EXPECT_FALSE(after_setup.visible);
    EXPECT_TRUE(after_setup.has_header_bar);
    EXPECT_TRUE(after_setup.shows_close_button);
    EXPECT_EQ(after_setup.header_title, "ORVEL OS");
    EXPECT_TRUE(shown);
    EXPECT_TRUE(after_show.visible);
}

// Shown during setup (a login launch without close-to-tray): the first show opens
// "main" visible and the start adds no second one; once closed it stays closed.
TEST(DesktopShell, FirstShowOpensTheMainWindowThatWasNeverOpened) {
    ensure_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    DesktopShell shell(plain_page_host(),
                       DesktopShellOptions{.single_instance = false, .show_main_window = false, .handle_signals = false,
                                           .page_bridge = frontend_page_bridge()});
    Status shown_in_setup = fail("not called");
    MainWindowLook in_setup, after_setup;
    Status shown_after_close;
    bool has_main_after_close = true;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shown_in_setup = shell.show_window("main");
        in_setup = look_at_main(shell);
        shell.post_to_loop([&] {
            after_setup = look_at_main(shell);
            EXPECT_TRUE(shell.pump_until_for_testing([&] { return evaluate(shell, "main", "document.title") == "ready"; },
                                         orvel::testing::kPatience));
            EXPECT_TRUE(shell.close_window("main"));
            shown_after_close = shell.show_window("main");
            has_main_after_close = shell.has_window("main");
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    EXPECT_TRUE(shown_in_setup) << shown_in_setup.error();
    EXPECT_TRUE(in_setup.visible);
    EXPECT_TRUE(in_setup.has_header_bar);
    EXPECT_TRUE(after_setup.visible);
    ASSERT_FALSE(shown_after_close);
    EXPECT_EQ(shown_after_close.error(), "main window is not available");
    EXPECT_FALSE(has_main_after_close);
}

struct MainWindowPlace {
    GdkRectangle area{};
    int x = 0, y = 0, width = 0, height = 0;
    int inner_width = 0, inner_height = 0;
};

// The main window's inner size at 1400 x 900 is too tall for the private display's
// 1280 x 800 with the title bar on top: the whole window opens on the work area,
// its inner size what is left, and keeps it once its page has loaded.
TEST(DesktopShell, MainWindowOpensWithinTheWorkArea) {
    ensure_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    DesktopShell shell(plain_page_host(), DesktopShellOptions{.single_instance = false,
                                                              .show_main_window = true,
                                                              .main_window_width = 1400,
                                                              .main_window_height = 900,
                                                              .main_window_min_width = 1000,
                                                              .main_window_min_height = 720,
                                                              .handle_signals = false,
                                                              .page_bridge = frontend_page_bridge()});
    MainWindowPlace place;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            EXPECT_TRUE(shell.pump_until_for_testing([&] { return evaluate(shell, "main", "document.title") == "ready"; },
                                         orvel::testing::kPatience));
            (void)shell.with_native_window("main", [&](void* native) {
                GtkWidget* window = GTK_WIDGET(native);
                EXPECT_TRUE(shell.pump_until_for_testing([&] { return gtk_widget_get_mapped(window); }, orvel::testing::kPatience));
                GdkWindow* toplevel = gtk_widget_get_window(window);
                GdkDisplay* display = gtk_widget_get_display(window);
                GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
                if (!monitor) monitor = gdk_display_get_monitor_at_window(display, toplevel);
                gdk_monitor_get_workarea(monitor, &place.area);
                gdk_window_get_origin(toplevel, &place.x, &place.y);
                place.width = gdk_window_get_width(toplevel);
                place.height = gdk_window_get_height(toplevel);
                gtk_window_get_size(GTK_WINDOW(window), &place.inner_width, &place.inner_height);
            });
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    SCOPED_TRACE("work area " + std::to_string(place.area.width) + "x" + std::to_string(place.area.height) +
                 ", window " + std::to_string(place.width) + "x" + std::to_string(place.height) + " at " +
                 std::to_string(place.x) + "," + std::to_string(place.y) + ", inner " +
                 std::to_string(place.inner_width) + "x" + std::to_string(place.inner_height));
    ASSERT_GT(place.area.width, 0);
    const WindowSize frame{place.width - place.inner_width, place.height - place.inner_height};
    const auto expected = inner_size_on_work_area(WindowGeometry{1400, 900, 1000, 720},
                                                  WindowSize{place.area.width, place.area.height}, frame);
    EXPECT_EQ((WindowSize{place.inner_width, place.inner_height}), expected);
    // The whole window is on the work area, also where that is smaller than the least size.
    EXPECT_GE(place.x, place.area.x);
    EXPECT_GE(place.y, place.area.y);
    EXPECT_LE(place.x + place.width, place.area.x + place.area.width);
    EXPECT_LE(place.y + place.height, place.area.y + place.area.height);
}

// The one-call window steps act on an open window and name a missing one.
TEST(DesktopShell, WindowStepsActOnAnOpenWindowAndRefuseAMissingOne) {
    ensure_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    DesktopShell shell(plain_page_host(),
                       DesktopShellOptions{.single_instance = false, .show_main_window = true, .handle_signals = false,
                                           .page_bridge = frontend_page_bridge()});
    Status hidden, restored, focused;
    bool visible_after_hide = true, visible_after_show = false;
    std::vector<std::string> missing;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            hidden = shell.hide_window("main");
            visible_after_hide = look_at_main(shell).visible;
            restored = shell.restore_window("main");
            focused = shell.focus_window("main");
            EXPECT_TRUE(shell.show_window("main"));
            visible_after_show = look_at_main(shell).visible;
            for (auto step : {&DesktopShell::hide_window, &DesktopShell::restore_window, &DesktopShell::focus_window}) {
                auto done = (shell.*step)("page-nowhere");
                missing.push_back(done ? "done" : done.error());
            }
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    EXPECT_TRUE(hidden) << hidden.error();
    EXPECT_FALSE(visible_after_hide);
    EXPECT_TRUE(restored) << restored.error();
    EXPECT_TRUE(focused) << focused.error();
    EXPECT_TRUE(visible_after_show);
    EXPECT_EQ(missing, std::vector<std::string>(3, "window page-nowhere is not available"));
}

}  // namespace
}  // namespace orvel::platform
