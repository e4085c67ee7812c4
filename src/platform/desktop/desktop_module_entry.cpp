// The entry of orvel-os-desktop.so: the table the program reads once it loaded the module.
#include "platform/desktop/desktop_module.h"

namespace orvel::platform {
namespace {

std::unique_ptr<Shell> create_desktop_shell(ShellHost host, DesktopShellOptions options) {
    return std::make_unique<DesktopShell>(std::move(host), std::move(options));
}

const DesktopModule module_table{
    .size = sizeof(DesktopModule),
    .create_shell = create_desktop_shell,
    .has_display = desktop_has_display,
    .create_tray = create_appindicator_tray,
    .apply_header_bar_colors = apply_header_bar_colors,
    .create_notifier = make_libnotify_notifier,
};

}  // namespace
}  // namespace orvel::platform

extern "C" __attribute__((visibility("default"))) const orvel::platform::DesktopModule* orvel_desktop_module() {
    return &orvel::platform::module_table;
}
