#pragma once
// The desktop shell: GTK windows with WebKitGTK web views. The application's pages
// come from the custom secure scheme orvel://localhost out of the asset bundle,
// a stable origin so local storage survives restarts. Only pages of that origin,
// in the windows "main" and "pellion-session-*", get the IPC object; every call is
// checked again against the calling page's origin and window. Dashboards are
// outside pages in surfaces of their own, with nothing of the bridge.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop_windows.h"
#include "platform/shell/shell.h"

namespace orvel::platform {

inline constexpr std::string_view kAppScheme = "orvel";
inline constexpr std::string_view kAppOrigin = "orvel://localhost";

struct DesktopShellOptions {
    // The D-Bus name that makes a second launch hand its arguments to this process.
    std::string application_id = "com.vaskerune.orvelos";
    bool single_instance = true;
    // False for a login launch ("--background"): the main window is made hidden after
    // setup; the first show_window("main") shows it, or opens it when setup asks first.
    bool show_main_window = true;
    std::string main_window_title = "ORVEL OS";
    // The main window's inner size where the screen's work area holds it, and
    // the least inner size it keeps on any screen.
    int main_window_width = 1280;
    int main_window_height = 820;
    int main_window_min_width = 0;
    int main_window_min_height = 0;
    // The page the main window opens, on the application's origin.
    std::string main_window_path = "/";
    // SIGINT and SIGTERM ask the shell to exit.
    bool handle_signals = true;
    // The page bridge as the front end's build made it (kPageBridgeAsset), run in each app page.
    std::string page_bridge;
    // The commands that only read: a page's call of one of them, not made as the user acts, is its own.
    std::vector<std::string> read_only_commands;
};

// Whether a window of that label may hold a page with the IPC object.
bool is_app_window_label(std::string_view label);

class DesktopShell final : public Shell, public WindowControl {
public:
    DesktopShell(ShellHost host, DesktopShellOptions options = {});
    ~DesktopShell() override;

    int run(ShellCallbacks callbacks) override;
    void emit(std::string_view event, std::string json_payload) override;
    Status show_window(std::string_view label) override;
    bool has_window(std::string_view label) override;
    Status close_window(std::string_view label) override;
    void request_exit() override;
    Status hide_window(std::string_view label) override;
    Status with_native_window(std::string_view label, std::function<void(void* native_window)> task) override;
    Status open_provider_sign_in_window(ProviderSignInWindowOptions options) override;
    void close_provider_sign_in_window(bool keep_login_pending) override;
    void show_and_focus_window(std::string_view label) override;
    Status restore_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status open_page_window(std::string label, std::string page, std::string title, WindowGeometry geometry) override;
    Status set_window_title(std::string_view label, std::string title) override;
    // Dashboard windows, and views laid over the main window's page.
    DashboardSurfaces* dashboard_surfaces() override;

    // Window operations may be called from any thread: off the GTK thread they are
    // handed to it and waited for.
    // GTK thread. A `target` beginning with "/" opens that page of the application's
    // origin; anything else is an outside page, which never gets the IPC object.
    Status open_window(std::string label, std::string target, std::string title);

    // GTK thread; for tests. Evaluates a script in the window's page and hands its
    // result, as text, to `done` on the GTK thread.
    void evaluate_script(std::string_view label, std::string script,
                         std::function<void(Result<std::string>)> done);
    // Runs `task` on the GTK thread (any thread may call).
    void post_to_loop(std::function<void()> task);
    // GTK thread; for tests. Handles pending events until `done` answers true or
    // the time is up; whether `done` answered true.
    bool pump_until_for_testing(const std::function<bool()>& done, std::chrono::milliseconds limit);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::platform
