/*
 * Colours a GTK title bar through a CSS provider attached to that widget. The chosen colours and
 * the provider are stored as data on the title bar itself, so they last as long as it does. Each
 * call updates the colours it was given, then rebuilds the whole style sheet from the stored ones.
 */
#include "platform/desktop/header_bar_colors.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <string>

namespace orvel::platform {
namespace {

constexpr const char* kProviderKey = "orvel-header-bar-colors";
constexpr const char* kCaptionKey = "orvel-header-bar-caption";
constexpr const char* kTextKey = "orvel-header-bar-text";

// Two hex digits per channel, zero-padded: 255, 8, 0 gives #ff0800.
std::string css_color(RgbColor color) { return fmt::format("#{:02x}{:02x}{:02x}", color.red, color.green, color.blue); }

}  // namespace

void apply_header_bar_colors(void* native_window, std::optional<RgbColor> caption, std::optional<RgbColor> text) {
    if (!native_window || (!caption && !text)) return;
    GtkWidget* window = GTK_WIDGET(native_window);
    GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(window));
    // Without a client-side title bar the window manager draws the caption: nothing to colour.
    if (!titlebar) return;
    GObject* owner = G_OBJECT(titlebar);
    // Setting the key again frees the earlier string through g_free.
    if (caption) g_object_set_data_full(owner, kCaptionKey, g_strdup(css_color(*caption).c_str()), g_free);
    if (text) g_object_set_data_full(owner, kTextKey, g_strdup(css_color(*text).c_str()), g_free);
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(owner, kProviderKey));
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(titlebar), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The title bar takes over the creation reference, and later calls reuse this provider
        // instead of stacking new ones.
        g_object_set_data_full(owner, kProviderKey, provider, g_object_unref);
    }
    // Loading replaces the provider's previous rules, so a colour set earlier must be written
    // again here.
    std::string css = "* {";
    if (auto* background = static_cast<const char*>(g_object_get_data(owner, kCaptionKey)))
        css += fmt::format(" background-image: none; background-color: {};", background);
    if (auto* foreground = static_cast<const char*>(g_object_get_data(owner, kTextKey)))
        css += fmt::format(" color: {};", foreground);
    css += " }";
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

}  // namespace orvel::platform
