// Close-to-tray through the real desktop shell on a private X server.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "background/background_test_support.h"
#include "fixtures/private_x_server.h"
#include "platform/shell/desktop_shell.h"

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel {
namespace {

using namespace testing;

// The defaults are values a good run would not leave behind: an exit code of -1 means that run()
// never gave one.
struct CloseOutcome {
    int exit_code = -1;
    bool hidden_after_close = false;
    bool window_kept = false;
    bool quitting = false;
};

// Runs the shell with the companion, closes "main" like the window manager does,
// then (when the window survived) quits from the tray.
CloseOutcome close_main_window(bool close_to_tray) {
    CompanionReset reset;
    CompanionWorkspace workspace;
    {
        // The startup call comes first because the UPDATE can change only a row that exists. The
        // inner block closes this connection before the shell starts.
        auto db = open_workspace_db(workspace.root()).value();
        EXPECT_TRUE(record_background_companion_startup(db, "device-1"));
        EXPECT_TRUE(db.run("UPDATE desktop_background_companion SET close_to_tray = ?1", close_to_tray ? 1 : 0));
    }
    platform::ShellHost host;
    // Every path gets the same tiny page, so the test needs no built assets.
    host.serve_asset = [](std::string_view) -> std::optional<platform::ShellAsset> {
        return platform::ShellAsset{"<!doctype html><title>main</title>", "text/html"};
    };
    platform::DesktopShellOptions options;
    options.single_instance = false;
    options.handle_signals = false;
    platform::DesktopShell shell(std::move(host), options);
    StateRegistry states;
    // The callbacks below hold references to these locals. That works because run() blocks in this
    // function until the shell has ended.
    FakeDesktop desktop;
    CloseOutcome outcome;
    std::shared_ptr<BackgroundCompanionState> state;

    platform::ShellCallbacks callbacks;
    callbacks.setup = [&](platform::Shell& app) {
        auto facilities = desktop.platform();
        // Replaces the fake windows by the real shell's, so hiding and quitting act on GTK while
        // tray, login launch and notifier stay fake.
        facilities.windows = platform::shell_desktop_windows(app);
        EXPECT_TRUE(setup_background_companion_with(states, std::move(facilities), workspace.root(), "device-1"));
        // This shared pointer keeps the state readable after the loop has ended.
        state = states.find<BackgroundCompanionState>();
        // Posted and not called directly, so the close is a task of the running loop and not part
        // of setup.
        shell.post_to_loop([&] {
            (void)shell.with_native_window("main", [](void* window) { gtk_window_close(GTK_WINDOW(window)); });
            // Posted from within the first task, so the window is looked at in a later task than
            // the close.
            shell.post_to_loop([&] {
                outcome.window_kept = shell.has_window("main");
                (void)shell.with_native_window("main", [&](void* window) {
                    // Runs only when a native window is handed over; otherwise the field keeps its
                    // false.
                    outcome.hidden_after_close = !gtk_widget_get_visible(GTK_WIDGET(window));
                });
                // With close-to-tray on, the close leaves the loop running, and this Quit is what
                // lets run() return. If the close has already started quitting, no second quit is
                // sent.
                if (!state->quitting.load()) handle_tray_menu_event("orvel-tray-quit");
            });
        });
    };
    callbacks.on_main_window_close_request = [](platform::Shell&) { return handle_main_window_close_request(); };
    outcome.exit_code = shell.run(std::move(callbacks));
    // A null state, left when setup did not run, gives false.
    outcome.quitting = state && state->quitting.load();
    return outcome;
}

TEST(CloseToTray, OnHidesTheWindowAndTheProcessStays) {
    testing::ensure_private_display();
    // Stops the test before GTK is started without a display.
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    auto outcome = close_main_window(true);
    // Kept and hidden are checked apart, as a window that was merely left open would also be kept.
    EXPECT_TRUE(outcome.window_kept);
    EXPECT_TRUE(outcome.hidden_after_close);
    EXPECT_EQ(outcome.exit_code, 0);  // ended later by the tray's Quit
}

TEST(CloseToTray, OffEndsTheProgramWithCodeZero) {
    testing::ensure_private_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    auto outcome = close_main_window(false);
    EXPECT_TRUE(outcome.quitting);
    EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace orvel
