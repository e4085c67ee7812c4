#pragma once
// The desktop module, orvel-os-desktop.so beside the executable: every call into
// GTK, WebKitGTK, libnotify and appindicator lives there, so a program that shows
// no window (the browser shell) neither loads those libraries nor pays for binding
// them. The program loads it for the desktop shell, or later for a notification.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"
#include "platform/desktop/desktop_notifier.h"
#include "platform/desktop/header_bar_colors.h"
#include "platform/desktop/tray_icon.h"
#include "platform/shell/desktop_shell.h"

namespace orvel::platform {

// What the module offers, as plain function pointers.
struct DesktopModule {
    // sizeof(DesktopModule) as the module was built: a module left over from an
    // older build is refused instead of called through the wrong slots.
    std::size_t size = sizeof(DesktopModule);
    std::unique_ptr<Shell> (*create_shell)(ShellHost host, DesktopShellOptions options) = nullptr;
    // Whether GTK has a display, so a tray can be built.
    bool (*has_display)() = nullptr;
    Result<std::unique_ptr<TrayIcon>> (*create_tray)(TraySpec spec) = nullptr;
    void (*apply_header_bar_colors)(void* gtk_window, std::optional<RgbColor> caption,
                                    std::optional<RgbColor> text) = nullptr;
    std::unique_ptr<DesktopNotifier> (*create_notifier)() = nullptr;
};

// The module's one exported function.
inline constexpr const char* kDesktopModuleEntry = "orvel_desktop_module";
inline constexpr const char* kDesktopModuleFile = "orvel-os-desktop.so";

// The module file beside this process's executable.
std::filesystem::path desktop_module_path();

// Loads the module once (it stays for the life of the process); later calls
// answer the same module or the same error.
Result<const DesktopModule*> load_desktop_module();

// The module when it is already loaded, else nothing: what the tray, the display
// check and the title-bar colours use, which never load it on their own.
const DesktopModule* loaded_desktop_module();

// Notifications through the module's libnotify, loading the module at the first one.
std::unique_ptr<DesktopNotifier> make_desktop_notifier();

}  // namespace orvel::platform
