/*
 * Points the three hooks at the GTK-backed functions directly; a repeated call stores the same
 * targets again.
 */
#include "platform/desktop/desktop_library_hooks.h"

namespace orvel::platform {

void install_desktop_library_hooks() {
    auto& hooks = desktop_library_hooks();
    hooks.has_display = desktop_has_display;
    hooks.create_tray = create_appindicator_tray;
    hooks.apply_header_bar_colors = apply_header_bar_colors;
}

}  // namespace orvel::platform
