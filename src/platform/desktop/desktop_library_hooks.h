#pragma once
// The GTK calls that code outside the window layer makes (the tray, the display
// check, the title-bar colours), reached through a table the program fills at
// start. A program that never fills it, such as a test suite, neither links nor
// loads GTK and behaves as a session without a display.
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "platform/desktop/header_bar_colors.h"
#include "platform/desktop/tray_icon.h"

namespace orvel::platform {

struct DesktopLibraryHooks {
    std::function<bool()> has_display;
    std::function<Result<std::unique_ptr<TrayIcon>>(TraySpec)> create_tray;
    std::function<void(void*, std::optional<RgbColor>, std::optional<RgbColor>)> apply_header_bar_colors;
};

// Filled once at start, before any other thread reads it.
DesktopLibraryHooks& desktop_library_hooks();

// Fills the table with the real GTK calls. Kept in a file of its own, so that
// reading the table brings none of them into a program.
void install_desktop_library_hooks();

}  // namespace orvel::platform
