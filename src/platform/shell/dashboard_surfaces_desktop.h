#pragma once
// The dashboard windows and views of the desktop shell. Each has a WebKit web
// context of its own, in memory only, and a content manager with nothing in it:
// a dashboard page sees no IPC object, has no message handler to post to and
// cannot load the application's scheme. Only http(s) pages load in them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell/dashboard_surfaces.h"

namespace orvel::platform {

class DesktopDashboardSurfaces final : public DashboardSurfaces {
public:
    struct ShellSide {
        // Runs a task on the GTK thread and waits for its answer (at once when
        // called there).
        std::function<Status(std::function<Status()>)> on_gtk_thread;
        // GTK thread: the main window's overlay (a GtkOverlay*), null without one.
        std::function<void*()> main_overlay;
    };

    explicit DesktopDashboardSurfaces(ShellSide side);
    ~DesktopDashboardSurfaces() override;
    DesktopDashboardSurfaces(const DesktopDashboardSurfaces&) = delete;
    DesktopDashboardSurfaces& operator=(const DesktopDashboardSurfaces&) = delete;

    bool has_window(std::string_view label) override;
    Status open_window(std::string label, std::string url, std::string title, WindowGeometry geometry) override;
    Status navigate_window(std::string_view label, std::string url) override;
    Status focus_window(std::string_view label) override;
    bool has_main_window() override;
    bool has_view(std::string_view label) override;
    Status create_view(std::string label, std::string url, ViewBounds bounds) override;
    Status place_view(std::string_view label, ViewBounds bounds) override;
    Status navigate_view(std::string_view label, std::string url) override;
    Status show_view(std::string_view label) override;
    Status hide_view(std::string_view label) override;

    // GTK thread; for tests. False when no dashboard surface has that label;
    // otherwise `done` gets the page's answer on the GTK thread.
    bool evaluate_script(std::string_view label, const std::string& script,
                         std::function<void(Result<std::string>)>& done);
    // GTK thread: the GtkWindow* of an open dashboard window, else null.
    void* native_window(std::string_view label) const;
    // GTK thread: closes the dashboard window of that label when it is open.
    void close_window(std::string_view label);
    // GTK thread: every dashboard window goes (the shell is ending).
    void destroy_all();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::platform
