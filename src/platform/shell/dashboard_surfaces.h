#pragma once
// Dashboards as the shell shows them: outside http(s) pages in windows of their
// own ("dashboard-...") or in views laid over the main window
// ("dashboard-embed-..."). Each surface has a web context of its own and no
// bridge to the application: no IPC object, no message handler, no app scheme.
// Every operation may be called from any thread.
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell/window_geometry.h"

namespace orvel::platform {

class DashboardSurfaces {
public:
    virtual ~DashboardSurfaces() = default;

    virtual bool has_window(std::string_view label) = 0;
    virtual Status open_window(std::string label, std::string url, std::string title, WindowGeometry geometry) = 0;
    virtual Status navigate_window(std::string_view label, std::string url) = 0;
    virtual Status focus_window(std::string_view label) = 0;

    virtual bool has_main_window() = 0;
    virtual bool has_view(std::string_view label) = 0;
    // A new view over the main window at `bounds`, shown, loading `url`.
    virtual Status create_view(std::string label, std::string url, ViewBounds bounds) = 0;
    virtual Status place_view(std::string_view label, ViewBounds bounds) = 0;
    virtual Status navigate_view(std::string_view label, std::string url) = 0;
    virtual Status show_view(std::string_view label) = 0;
    // Hidden, never closed: mounting it again shows the page as it was.
    virtual Status hide_view(std::string_view label) = 0;
};

}  // namespace orvel::platform
