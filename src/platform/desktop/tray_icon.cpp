/*
 * Builds a tray icon with a menu and lets other threads change it afterwards. Creation calls GTK
 * directly, so it belongs on the GTK main thread; later changes and the teardown are passed to the
 * main loop. Those tasks and the tray object share one state block, which therefore outlives the
 * tray until the last queued task has run. Clicks travel from the menu item through that block to
 * the caller's on_menu.
 */
#include "platform/desktop/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <mutex>

namespace orvel::platform {
namespace {

// Runs the task once on the default main context, at once if the calling thread can take the
// context, otherwise when the loop reaches it. The heap copy keeps the task alive until then, and
// the destroy callback deletes it.
void on_main_loop(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Lives as long as the indicator; the menu callbacks reach it through the items.
struct Indicator {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Plain pointers for lookup by id; the menu holds the widgets.
    std::map<std::string, GtkWidget*> items;
    std::function<void(const std::string&)> on_menu;
};

class AppIndicatorTray final : public TrayIcon {
public:
    explicit AppIndicatorTray(std::shared_ptr<Indicator> indicator) : indicator_(std::move(indicator)) {}
    ~AppIndicatorTray() override {
        // The task captures the shared state, not this object, which is already gone if the task
        // runs later.
        on_main_loop([indicator = indicator_] {
            app_indicator_set_status(indicator->indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator->indicator);
        });
    }

    void set_item_text(const std::string& item_id, const std::string& text) override {
        on_main_loop([indicator = indicator_, item_id, text] {
            // An unknown id is ignored.
            if (auto found = indicator->items.find(item_id); found != indicator->items.end())
                gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
        });
    }
    void set_item_enabled(const std::string& item_id, bool enabled) override {
        on_main_loop([indicator = indicator_, item_id, enabled] {
            if (auto found = indicator->items.find(item_id); found != indicator->items.end())
                gtk_widget_set_sensitive(found->second, enabled);
        });
    }
    void set_tooltip(const std::string& text) override {
        on_main_loop([indicator = indicator_, text] { app_indicator_set_title(indicator->indicator, text.c_str()); });
    }

private:
    std::shared_ptr<Indicator> indicator_;
};

}  // namespace

bool desktop_has_display() { return gdk_display_get_default() != nullptr; }

Result<std::unique_ptr<TrayIcon>> create_appindicator_tray(TraySpec spec) {
    if (!desktop_has_display()) return fail("no display");
    auto indicator = std::make_shared<Indicator>();
    indicator->on_menu = std::move(spec.on_menu);
    indicator->menu = gtk_menu_new();
    if (!indicator->menu) return fail("menu");
    for (const auto& item : spec.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (!widget) return fail("item " + item.id);
        gtk_widget_set_sensitive(widget, item.enabled);
        // The widget keeps its own copy of the id, because spec ends with this function.
        g_object_set_data_full(G_OBJECT(widget), "orvel-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                             auto* owner = static_cast<Indicator*>(data);
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "orvel-item-id"));
                             // The callback runs on the GTK thread. Its raw owner pointer does not
                             // keep the state alive.
                             if (owner->on_menu && id) owner->on_menu(id);
                         }),
                         indicator.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(indicator->menu), widget);
        // With a duplicate id the map keeps the first widget: both items appear and report the id,
        // but later text or enabled changes reach only the first.
        indicator->items.emplace(item.id, widget);
    }
    gtk_widget_show_all(indicator->menu);
    std::string icon = spec.icon_name;
    // The icon falls back from the requested name to the default window icon, then to a generic
    // one.
    if (icon.empty()) {
        const gchar* default_icon = gtk_window_get_default_icon_name();
        icon = default_icon && *default_icon ? default_icon : "application-x-executable";
    }
    indicator->indicator =
        app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator->indicator) return fail("indicator");
    app_indicator_set_menu(indicator->indicator, GTK_MENU(indicator->menu));
    app_indicator_set_title(indicator->indicator, spec.tooltip.c_str());
    // A new indicator starts passive, so it is activated last, once its menu and title are set.
    app_indicator_set_status(indicator->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<TrayIcon>(std::make_unique<AppIndicatorTray>(std::move(indicator)));
}

}  // namespace orvel::platform
