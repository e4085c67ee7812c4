#pragma once
// The notification-area icon with its menu (StatusNotifierItem through
// libayatana-appindicator3). The indicator has no tooltip: the tooltip text is
// carried as the indicator's title, and the status line as the first menu item.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel::platform {

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TraySpec {
    std::string id;
    std::vector<TrayMenuItem> items;
    std::string tooltip;
    // A themed icon name; empty: the default window icon's name, else a generic one.
    std::string icon_name;
    // Runs on the GTK thread with the chosen item's id.
    std::function<void(const std::string& item_id)> on_menu;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Any thread; the change reaches the indicator on the GTK thread.
    virtual void set_item_text(const std::string& item_id, const std::string& text) = 0;
    virtual void set_item_enabled(const std::string& item_id, bool enabled) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
};

// GTK thread, with GTK initialised (a display). The error names what could not be built.
Result<std::unique_ptr<TrayIcon>> create_appindicator_tray(TraySpec spec);

// Whether GTK has a display, so a tray can be built.
bool desktop_has_display();

}  // namespace orvel::platform
