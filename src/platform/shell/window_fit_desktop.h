#pragma once
// Opens a GTK window at the size its monitor's work area has room for.
#include <gtk/gtk.h>

#include "platform/shell/window_geometry.h"

namespace orvel::platform {

// The least size is asked of the content, so the title bar and the borders
// come on top of it (a window's own size hints would count them in). The
// window is realized with its title bar shown to learn what they add, and
// opens at the inner size the monitor's work area has room for; on a work
// area smaller than the least size, the least gives way to it. The content
// must already be inside the window.
void fit_to_work_area(GtkWidget* window, GtkWidget* content, const WindowGeometry& wanted);

}  // namespace orvel::platform
