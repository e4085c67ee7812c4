// Dashboard windows and views over the main window in the real desktop shell,
// under a private Xvfb, driven through the command dispatcher: a loopback
// dashboard gets no bridge to the application, loads only web pages, and a view
// mounted again is shown as it was.
#include "platform/shell/desktop_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/fake_command_shell.h"
#include "context/frontend_assets.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/private_x_server.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "platform/shell/page_bridge_script.h"
#include "shell/desktop_shell_test_support.h"

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel::platform {
namespace {

using nlohmann::json;

// The application's page: calls the core through its bridge when asked.
constexpr std::string_view kMainPage = R"(<!doctype html><title>loading</title><script>
  window.echo = (tag) => window.__ORVEL_IPC__.invoke("echo_args", { tag }).then(
    (value) => { window.echoed = value; }, (error) => { window.echoed = "error: " + error; });
  window.echo("first");
  document.title = "ready";
</script>)";

// A dashboard that looks for the application's bridge and posts to its handler
// name the way the application's own page would.
std::string dashboard_page(std::string_view name) {
    return std::string(R"(<!doctype html><title>loading</title><script>
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers ? handlers[")") + std::string(kDesktopMessageHandler) + R"("] : undefined;
  window.found = { ipc: typeof window.__ORVEL_IPC__, handler: typeof handler, name: ")" + std::string(name) + R"(" };
  try {
    handler.postMessage(JSON.stringify({ cmd: "echo_args", args: { tag: "from dashboard" } }));
    window.found.posted = "sent";
  } catch (error) {
    window.found.posted = "refused";
  }
  document.title = "ready";
</script>)";
}

// The shell handle the commands see, with the desktop shell's dashboards behind it.
class DesktopCommandShell final : public testing::FakeCommandShell {
public:
    explicit DesktopCommandShell(DesktopShell& shell) : shell_(shell) {}
    DashboardSurfaces* dashboard_surfaces() const override { return shell_.dashboard_surfaces(); }

private:
    DesktopShell& shell_;
};

struct CoreCalls {
    std::mutex mutex;
    std::vector<std::string> seen;  // "<command> <window> <tag>"
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// What GTK laid out for a view over the main window, found by its label.
struct ViewLook {
    bool found = false;
    bool visible = false;
    // Where it sits in the main window's overlay, and its size.
    int x = -1, y = -1, width = 0, height = 0;
};

ViewLook look_at_view(DesktopShell& shell, const std::string& label) {
    ViewLook look;
    (void)shell.with_native_window("main", [&](void* native) {
        GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(native));
        if (!overlay || !GTK_IS_OVERLAY(overlay)) return;
        GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
        for (GList* item = children; item; item = item->next) {
            auto* child = GTK_WIDGET(item->data);
            if (label != gtk_widget_get_name(child)) continue;
            look.found = true;
            look.visible = gtk_widget_get_visible(child);
            // Each overlay child has a window of its own: its place is measured from the overlay.
            (void)gtk_widget_translate_coordinates(child, overlay, 0, 0, &look.x, &look.y);
            look.width = gtk_widget_get_allocated_width(child);
            look.height = gtk_widget_get_allocated_height(child);
        }
        g_list_free(children);
    });
    return look;
}

TEST(DesktopDashboards, LoopbackDashboardsGetNoBridgeAndOnlyWebPages) {
    // The page bridge and the sign-in scripts are the front end's: a build without it has neither.
    if (frontend_page_bridge().empty()) GTEST_SKIP() << "this build embeds no front end";
    testing::ensure_private_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    testing::TempFolder folder{"orvel-desktop-dashboards"};
    testing::ScopedEnvironment workspace{"ORVEL_OS_WORKSPACE_ROOT", (folder.path() / "workspace").string()};

    testing::LoopbackHttpServer server;
    for (std::string name : {"window", "a", "b", "other"})
        server.on("GET", "/" + name, testing::LoopbackResponse{200, {{"Content-Type", "text/html"}}, dashboard_page(name)});
    auto loads = [&](std::string_view path) {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.path == path;
        return count;
    };

    // The surfaces write each refusal as they decide it: the case waits for that line.
    const StandardErrorWatch standard_error(folder.path() / "stderr.log");
    auto refusals = [&] {
        return standard_error.lines_starting("ORVEL dashboard navigation refused: ") +
               standard_error.lines_starting("ORVEL dashboard new window refused: ");
    };

    CoreCalls calls;
    ShellHost host;
    host.invoke = [&](ShellInvocation call, ShellReply reply) {
        {
            std::lock_guard lock(calls.mutex);
            calls.seen.push_back(call.command + " " + call.window_label + " " + call.args.value("tag", ""));
        }
        if (call.command == "echo_args") return reply.resolve(call.args);
        reply.reject("Command " + call.command + " not found");
    };
    host.serve_asset = [](std::string_view) -> std::optional<ShellAsset> {
        return ShellAsset{std::string(kMainPage), "text/html"};
    };
    DesktopShell shell(host, DesktopShellOptions{.single_instance = false, .handle_signals = false,
                                                 .page_bridge = frontend_page_bridge()});

    StateRegistry states;
    DesktopCommandShell command_shell(shell);
    testing::ReplyLog replies;
    CommandRuntime runtime{2, 2};
    CommandDispatcher dispatcher{CommandServices{states, command_shell, runtime}, CommandTable::standard()};

    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            auto wait_until = [&](const std::function<bool()>& done) {
                return shell.pump_until_for_testing(done, testing::kPatience);
            };
            auto value = [&](std::string_view label, std::string_view expression) {
                return evaluate(shell, label, "JSON.stringify(" + std::string(expression) + ")");
            };
            // The commands' shell operations come to this thread, which keeps turning.
            auto call = [&](std::string_view name, const json& arguments) -> json {
                auto before = replies.entries().size();
                dispatcher.dispatch(name, arguments.dump(), "main", replies.callback(std::string(name)));
                EXPECT_TRUE(wait_until([&] { return replies.entries().size() > before; })) << name;
                if (replies.entries().size() <= before) return json();
                auto reply = replies.entries().at(before).reply;
                EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
                return reply.is_error ? json() : json::parse(reply.json);
            };
            auto expect_no_bridge = [&](const std::string& label, std::string_view name) {
                ASSERT_TRUE(wait_until([&] {
                    return value(label, "window.found && window.found.name") == json(name).dump();
                })) << label;
                EXPECT_EQ(json::parse(value(label, "window.found")),
                          json({{"ipc", "undefined"}, {"handler", "undefined"}, {"name", name}, {"posted", "refused"}}));
                EXPECT_EQ(value(label, "location.protocol"), "\"http:\"");
            };

            ASSERT_TRUE(wait_until([&] { return value("main", "window.echoed") == R"({"tag":"first"})"; }));

            // A window of its own.
            const auto opened = call("open_dashboard_window", {{"url", server.base_url() + "/window"}, {"title", "Loopback"}});
            EXPECT_EQ(opened.value("action", ""), "opened");
            const auto window = opened.value("label", "");
            expect_no_bridge(window, "window");

            // Other schemes are refused, the application's first of all, whether the
            // page navigates or asks for a new window; the page stays as it was.
            for (std::string_view target : {"orvel://localhost/", "data:text/html,<title>elsewhere</title>",
                                            "file:///etc/hostname", "ORVEL://localhost/index.html"}) {
                for (bool new_window : {false, true}) {
                    SCOPED_TRACE(std::string(new_window ? "new window " : "navigation ") + std::string(target));
                    const auto refused_before = refusals();
                    value(window, "(window.stayed = 'here', " +
                                      std::string(new_window ? "window.open" : "location.assign") + "(" +
                                      json(target).dump() + "), 1)");
                    // WebKit itself refuses a web page's file: address as the script asks, without
                    // asking the surface: the surface's refusal of a later navigation marks it done.
                    if (target.starts_with("file:")) value(window, "(location.assign('orvel://localhost/after'), 1)");
                    EXPECT_TRUE(wait_until([&] { return refusals() > refused_before; })) << standard_error.text();
                    EXPECT_EQ(value(window, "window.stayed"), "\"here\"");
                    EXPECT_EQ(value(window, "location.pathname"), "\"/window\"");
                }
            }
            // A web page asked for in a new window opens in the same one.
            value(window, "(window.open(" + json(server.base_url() + "/other").dump() + "), 1)");
            EXPECT_TRUE(wait_until([&] { return value(window, "location.pathname") == "\"/other\""; }));
            expect_no_bridge(window, "other");
            // Opening it again finds the window and loads the page again.
            const auto again = call("open_dashboard_window", {{"url", server.base_url() + "/window"}, {"title", "Loopback"}});
            EXPECT_EQ(again.value("action", ""), "focused");
            EXPECT_EQ(again.value("label", ""), window);
            EXPECT_TRUE(wait_until([&] { return value(window, "location.pathname") == "\"/window\""; }));

            // Views over the main window, at the bounds as clamped.
            auto mount = [&](std::string_view path, json bounds) {
                return call("mount_dashboard_webview", {{"url", server.base_url() + std::string(path)},
                                                        {"title", std::string(path)},
                                                        {"bounds", std::move(bounds)}});
            };
            const auto a = mount("/a", {{"x", -10}, {"y", 20}, {"width", 300}, {"height", 200.4}});
            EXPECT_EQ(a.value("action", ""), "created");
            const auto a_label = a.value("label", "");
            expect_no_bridge(a_label, "a");
            EXPECT_TRUE(wait_until([&] {
                auto look = look_at_view(shell, a_label);
                return look.found && look.width == 300 && look.height == 200;
            }));
            auto a_look = look_at_view(shell, a_label);
            EXPECT_EQ(a_look.width, 300);
            EXPECT_EQ(a_look.height, 200);
            EXPECT_EQ(a_look.x, 0);
            EXPECT_EQ(a_look.y, 20);
            EXPECT_TRUE(a_look.visible);
            value(a_label, "(window.stayed = 'here', 1)");
            const auto refused_before = refusals();
            value(a_label, "(location.assign('orvel://localhost/'), 1)");
            EXPECT_TRUE(wait_until([&] { return refusals() > refused_before; })) << standard_error.text();
            EXPECT_EQ(value(a_label, "window.stayed"), "\"here\"");

            const auto b = mount("/b", {{"x", 40}, {"y", 0}, {"width", 0}, {"height", 100}});
            EXPECT_EQ(b.value("action", ""), "created");
            const auto b_label = b.value("label", "");
            expect_no_bridge(b_label, "b");
            EXPECT_FALSE(look_at_view(shell, a_label).visible);
            EXPECT_TRUE(wait_until([&] { return look_at_view(shell, b_label).width == 1; }));

            // A again: moved and shown as it was, not loaded a second time; B hidden.
            const auto a_again = mount("/a", {{"x", 5}, {"y", 6}, {"width", 70}, {"height", 80}});
            EXPECT_EQ(a_again.value("action", ""), "mounted");
            EXPECT_EQ(a_again.value("label", ""), a_label);
            EXPECT_TRUE(wait_until([&] {
                auto look = look_at_view(shell, a_label);
                return look.visible && look.x == 5 && look.y == 6 && look.width == 70 && look.height == 80;
            }));
            EXPECT_FALSE(look_at_view(shell, b_label).visible);
            EXPECT_EQ(value(a_label, "window.stayed"), "\"here\"");
            EXPECT_EQ(loads("/a"), 1u);

            const auto hidden = call("hide_dashboard_webview", json::object());
            auto labels = std::vector<std::string>{a_label, b_label};
            std::sort(labels.begin(), labels.end());
            EXPECT_EQ(hidden, json({{"ok", true}, {"action", "hidden"}, {"labels", labels}}));
            EXPECT_FALSE(look_at_view(shell, a_label).visible);
            EXPECT_FALSE(look_at_view(shell, b_label).visible);

            // The application's page still reaches the core beside them, and nothing
            // any dashboard posted ever did.
            value("main", "(window.echoed = null, window.echo('second'), 1)");
            EXPECT_TRUE(wait_until([&] { return value("main", "window.echoed") == R"({"tag":"second"})"; }));
            EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"echo_args main first", "echo_args main second"}));

            // Once its window is closed, the dashboard opens in a new one.
            ASSERT_TRUE(shell.close_window(window));
            const auto reopened = call("open_dashboard_window", {{"url", server.base_url() + "/window"}, {"title", "Loopback"}});
            EXPECT_EQ(reopened.value("action", ""), "opened");
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
}

}  // namespace
}  // namespace orvel::platform
