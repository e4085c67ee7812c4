/*
 * Realizes the window to measure its frame, then sets the least size and the opening size that the
 * geometry functions work out from the monitor's work area.
 */
#include "platform/shell/window_fit_desktop.h"

namespace orvel::platform {

void fit_to_work_area(GtkWidget* window, GtkWidget* content, const WindowGeometry& wanted) {
    gtk_widget_set_size_request(content, wanted.min_width, wanted.min_height);
    gtk_widget_show_all(content);
    if (GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(window))) gtk_widget_show_all(titlebar);
    gtk_widget_realize(window);
    GdkWindow* native = gtk_widget_get_window(window);
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && native) monitor = gdk_display_get_monitor_at_window(display, native);
    // With nothing to measure against, the wanted least size set above stays and the window is not
    // resized.
    if (!monitor || !native) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int inner_width = 0, inner_height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &inner_width, &inner_height);
    // The frame is the native size less the inner size: 852x637 around 800x600 gives 52x37.
    const WindowSize frame{gdk_window_get_width(native) - inner_width, gdk_window_get_height(native) - inner_height};
    const WindowSize work_area{area.width, area.height};
    const auto least = least_inner_size_on_work_area(wanted, work_area, frame);
    // With that frame, a 1024x600 work area leaves 972x563, so a least size of 1000x500 is lowered
    // to 972x500.
    if (least.width < wanted.min_width || least.height < wanted.min_height)
        gtk_widget_set_size_request(content, least.width, least.height);
    const auto inner = inner_size_on_work_area(wanted, work_area, frame);
    gtk_window_resize(GTK_WINDOW(window), inner.width, inner.height);
}

}  // namespace orvel::platform
