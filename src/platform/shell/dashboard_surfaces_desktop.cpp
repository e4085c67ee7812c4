/*
 * Puts outside web pages on screen with GTK and WebKit, either in top-level windows or in web
 * views laid over the main window's overlay. The public methods pass closures to the shell's
 * GTK-thread runner, and those closures look a label up in one of two maps and act on the widget
 * found there. The maps hold widget pointers that GTK containers own, and the widgets' "destroy"
 * signals remove the entries, so closing a window by any route frees its label. Page-driven
 * navigation passes a policy handler, while the overlay asks a position handler where each view
 * goes. Both maps belong to the GTK thread, and the Impl has to outlive the widgets whose handlers
 * point to it.
 */
#include "platform/shell/dashboard_surfaces_desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/shell/web_view_script.h"

namespace orvel::platform {
namespace {

// The size test comes first so that reading the character after the scheme stays in range.
// Requiring the colon there keeps a longer scheme from matching a shorter one: "https:" tested for
// "http" has 's' at index 4 and fails. Letter case is ignored, so "HTTP:" matches.
bool has_scheme(std::string_view uri, std::string_view scheme) {
    return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
           g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
}

bool is_web_page(std::string_view uri) { return has_scheme(uri, "http") || has_scheme(uri, "https"); }

// Frames of a page start on about:blank or about:srcdoc; neither reaches anything.
bool is_loadable_dashboard_uri(std::string_view uri) {
    return is_web_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

// GTK sizes widgets in 16-bit units at most, and a view bigger than any screen is no use.
constexpr double kLargestExtent = 32767;
// Turns a page's fractional measure into a pixel count between `least` and the limit. With `least`
// 0, -12.4 gives 0, 99.5 gives 100 and 40000 gives 32767. NaN and infinities are caught first,
// because clamping lets NaN through and rounding it has no defined result.
int whole_pixels(double value, double least) {
    if (!std::isfinite(value)) return static_cast<int>(least);
    return static_cast<int>(std::lround(std::clamp(value, least, kLargestExtent)));
}

Status no_window(std::string_view label) { return fail("dashboard window " + std::string(label) + " is not open"); }
Status no_view(std::string_view label) { return fail("dashboard surface " + std::string(label) + " does not exist"); }

}  // namespace

// State and GTK-side work behind the public class. Signal handlers receive a raw pointer to this
// object, so it must stay at one address while connected widgets live.
struct DesktopDashboardSurfaces::Impl {
    struct Surface {
        GtkWidget* window = nullptr;  // dashboard windows only
        WebKitWebView* view = nullptr;
        ViewBounds bounds;  // views only
    };

    ShellSide side;
    // Windows and views have separate label spaces. The transparent comparison lets a string_view
    // be looked up without building a string.
    std::map<std::string, Surface, std::less<>> windows;
    std::map<std::string, Surface, std::less<>> views;
    // The overlay whose layout asks here where its views go.
    GtkWidget* laid_out_overlay = nullptr;

    // A web view with a context of its own: no cookies, storage or cache shared
    // with the application or another dashboard, and nothing of the app's bridge.
    WebKitWebView* new_dashboard_view() {
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        // Context and content manager can only be given while the view is being constructed, hence
        // g_object_new with properties. The new view has a floating reference, which the container
        // it is added to takes over.
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
        // The view holds its own reference to the manager, so the local one is dropped here.
        g_object_unref(manager);
        // The context stays as long as its view.
        g_object_set_data_full(G_OBJECT(view), "orvel-dashboard-context", context, g_object_unref);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        webkit_settings_set_enable_media_stream(settings, FALSE);
        // A new window always lands in the same surface (below), which is no more
        // than the page could do by navigating, so no gesture is asked for.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        // Both handlers need only the view they are called with, so no Impl pointer is passed.
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
        return view;
    }

    // Returning FALSE leaves the decision to WebKit's default handling; TRUE says it was settled
    // here. Response decisions are left to WebKit, since only navigations and new windows are
    // checked.
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A missing URI becomes an empty string, which is no web page and is therefore refused
        // below.
        std::string uri = raw ? raw : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No window of a dashboard's own making: a web page it asks for opens in
            // the same surface, and goes through this check again.
            webkit_policy_decision_ignore(decision);
            if (is_web_page(uri)) webkit_web_view_load_uri(view, uri.c_str());
            else std::fprintf(stderr, "ORVEL dashboard new window refused: %s\n", uri.c_str());
            return TRUE;
        }
        // Frames reach this check as well, so the two about: pages must pass along with http(s). A
        // mailto: or file: address falls through and is refused.
        if (is_loadable_dashboard_uri(uri)) return FALSE;
        std::fprintf(stderr, "ORVEL dashboard navigation refused: %s\n", uri.c_str());
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // The overlay lays each view out exactly at its bounds, whatever size the page
    // would like.
    static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
        // Finds the view by widget pointer, as the signal does not carry a label. For an overlay
        // child that is not a dashboard view, FALSE lets GTK use its own placement.
        for (const auto& [label, surface] : static_cast<Impl*>(data)->views) {
            if (GTK_WIDGET(surface.view) != widget) continue;
            // Position may go down to 0 but size stops at 1, so a view never gets an empty
            // allocation. Bounds of x -5, y 10.4, width 0 and height 300 become 0, 10, 1 and 300.
            allocation->x = whole_pixels(surface.bounds.x, 0);
            allocation->y = whole_pixels(surface.bounds.y, 0);
            allocation->width = whole_pixels(surface.bounds.width, 1);
            allocation->height = whole_pixels(surface.bounds.height, 1);
            return TRUE;
        }
        return FALSE;
    }

    // window.open asks for a new view without a policy decision first: the page
    // it names loads in this surface instead, when it is a web page.
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        if (is_web_page(uri)) webkit_web_view_load_uri(view, uri.c_str());
        else std::fprintf(stderr, "ORVEL dashboard new window refused: %s\n", uri.c_str());
        // Null tells WebKit that no new view was made, so window.open yields no second surface.
        return nullptr;
    }

    // Only stores the bounds; the queued resize makes the overlay ask on_child_position again,
    // which reads them. Without it the view would stay where it was until some other layout.
    static void place(Surface& surface, const ViewBounds& bounds) {
        surface.bounds = bounds;
        GtkWidget* widget = GTK_WIDGET(surface.view);
        if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_widget_queue_resize(parent);
    }

    // Also runs when the user closes the window, so the label can be opened again. The widget is
    // used only for its address, as it is already being torn down.
    static void on_window_destroyed(GtkWidget* widget, gpointer data) {
        auto& windows = static_cast<Impl*>(data)->windows;
        std::erase_if(windows, [widget](const auto& entry) { return entry.second.window == widget; });
    }

    static void on_view_destroyed(GtkWidget* widget, gpointer data) {
        auto& views = static_cast<Impl*>(data)->views;
        std::erase_if(views, [widget](const auto& entry) { return GTK_WIDGET(entry.second.view) == widget; });
    }

    // Must run on the GTK thread. The duplicate check comes before anything is created, so a
    // refusal leaves nothing to undo and the later emplace always inserts.
    Status open_window(const std::string& label, const std::string& url, const std::string& title, WindowGeometry geometry) {
        if (windows.contains(label)) return fail("a dashboard window labelled " + label + " is already open");
        if (!is_web_page(url)) return fail("only http and https pages open in a dashboard window");
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!window) return fail("the window could not be created");
        WebKitWebView* view = new_dashboard_view();
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
        GdkGeometry least{};
        least.min_width = geometry.min_width;
        least.min_height = geometry.min_height;
        // Only the minimum-size flag is passed, so the zeroed remaining fields of the geometry are
        // ignored.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &least, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
        windows.emplace(label, Surface{window, view});
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        webkit_web_view_load_uri(view, url.c_str());
        return {};
    }

    Status create_view(const std::string& label, const std::string& url, const ViewBounds& bounds) {
        if (views.contains(label)) return fail("a dashboard surface labelled " + label + " already exists");
        if (!is_web_page(url)) return fail("only http and https pages load in a dashboard surface");
        // The overlay callback may be unset or may return null; both mean there is no main window
        // to lay the view over. This is settled before the view is made.
        auto* overlay = static_cast<GtkWidget*>(side.main_overlay ? side.main_overlay() : nullptr);
        if (!overlay) return fail("main window is not available");
        WebKitWebView* view = new_dashboard_view();
        GtkWidget* widget = GTK_WIDGET(view);
        // Named for its label, so the layout can be told apart from the outside.
        gtk_widget_set_name(widget, label.c_str());
        // It fills the place the overlay gives it (below), however small its page.
        gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
        gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
        // The position handler serves every view on an overlay, so it is connected once and not
        // per view. A different overlay gets its own connection.
        if (laid_out_overlay != overlay) {
            laid_out_overlay = overlay;
            g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), this);
        }
        // The entry goes in before the widget joins the overlay, so the position handler finds its
        // bounds from the first layout on. Otherwise the fill alignment would spread the view over
        // the whole overlay.
        views.emplace(label, Surface{nullptr, view, bounds});
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
        g_signal_connect(widget, "destroy", G_CALLBACK(on_view_destroyed), this);
        gtk_widget_show(widget);
        webkit_web_view_load_uri(view, url.c_str());
        return {};
    }

    // Runs on the GTK thread with the view of that label. Everything the task
    // holds is its own: an answer that comes too late still finds it.
    Status with_view(std::string_view label, std::function<Status(Surface&)> task) {
        return side.on_gtk_thread([this, label = std::string(label), task = std::move(task)]() -> Status {
            auto found = views.find(label);
            if (found == views.end()) return no_view(label);
            return task(found->second);
        });
    }

    // The lookup happens inside the closure, on the GTK thread, so a window closed before it runs
    // gives an error and not a stale pointer. Tasks get a const entry because nothing about a
    // window's record changes after opening.
    Status with_window(std::string_view label, std::function<Status(const Surface&)> task) {
        return side.on_gtk_thread([this, label = std::string(label), task = std::move(task)]() -> Status {
            auto found = windows.find(label);
            if (found == windows.end()) return no_window(label);
            return task(found->second);
        });
    }
};

DesktopDashboardSurfaces::DesktopDashboardSurfaces(ShellSide side) : impl_(std::make_unique<Impl>()) {
    impl_->side = std::move(side);
}

DesktopDashboardSurfaces::~DesktopDashboardSurfaces() = default;

bool DesktopDashboardSurfaces::has_window(std::string_view label) {
    // The empty task succeeds only if the label was found; any failed Status reads as "not open".
    return impl_->with_window(label, [](const Impl::Surface&) -> Status { return {}; }).has_value();
}

Status DesktopDashboardSurfaces::open_window(std::string label, std::string url, std::string title,
                                             WindowGeometry geometry) {
    return impl_->side.on_gtk_thread([impl = impl_.get(), label = std::move(label), url = std::move(url),
                                       title = std::move(title), geometry]() -> Status {
        return impl->open_window(label, url, title, geometry);
    });
}

Status DesktopDashboardSurfaces::navigate_window(std::string_view label, std::string url) {
    // Checked before the thread hop, so a bad URL is reported even when the window does not exist.
    // It is stricter than the navigation handler, which also accepts the two about: pages.
    if (!is_web_page(url)) return fail("only http and https pages open in a dashboard window");
    return impl_->with_window(label, [url = std::move(url)](const Impl::Surface& surface) -> Status {
        webkit_web_view_load_uri(surface.view, url.c_str());
        return {};
    });
}

Status DesktopDashboardSurfaces::focus_window(std::string_view label) {
    return impl_->with_window(label, [](const Impl::Surface& surface) -> Status {
        // Showing, un-minimising and presenting cover a window that is hidden, iconified or merely
        // behind others.
        gtk_widget_show(surface.window);
        gtk_window_deiconify(GTK_WINDOW(surface.window));
        gtk_window_present(GTK_WINDOW(surface.window));
        return {};
    });
}

bool DesktopDashboardSurfaces::has_main_window() {
    return impl_->side
        .on_gtk_thread([impl = impl_.get()]() -> Status {
            // The overlay is asked for on the GTK thread, and its presence stands for the main
            // window's.
            if (impl->side.main_overlay && impl->side.main_overlay()) return {};
            return fail("main window is not available");
        })
        .has_value();
}

bool DesktopDashboardSurfaces::has_view(std::string_view label) {
    return impl_->with_view(label, [](Impl::Surface&) -> Status { return {}; }).has_value();
}

Status DesktopDashboardSurfaces::create_view(std::string label, std::string url, ViewBounds bounds) {
    return impl_->side.on_gtk_thread([impl = impl_.get(), label = std::move(label), url = std::move(url),
                                       bounds]() -> Status {
        return impl->create_view(label, url, bounds);
    });
}

Status DesktopDashboardSurfaces::place_view(std::string_view label, ViewBounds bounds) {
    return impl_->with_view(label, [bounds](Impl::Surface& surface) -> Status {
        Impl::place(surface, bounds);
        return {};
    });
}

Status DesktopDashboardSurfaces::navigate_view(std::string_view label, std::string url) {
    if (!is_web_page(url)) return fail("only http and https pages load in a dashboard surface");
    return impl_->with_view(label, [url = std::move(url)](Impl::Surface& surface) -> Status {
        webkit_web_view_load_uri(surface.view, url.c_str());
        return {};
    });
}

Status DesktopDashboardSurfaces::show_view(std::string_view label) {
    return impl_->with_view(label, [](Impl::Surface& surface) -> Status {
        gtk_widget_show(GTK_WIDGET(surface.view));
        return {};
    });
}

Status DesktopDashboardSurfaces::hide_view(std::string_view label) {
    return impl_->with_view(label, [](Impl::Surface& surface) -> Status {
        // The entry and its bounds stay, so has_view remains true, create_view still refuses the
        // label, and show_view brings the view back at its last bounds.
        gtk_widget_hide(GTK_WIDGET(surface.view));
        return {};
    });
}

// Reads the maps without a thread hop, so it has to be called on the GTK thread. `done` is moved
// from only when a view is found; after false the caller still holds it and can answer another
// way. If a label is in both maps, the overlay view wins.
bool DesktopDashboardSurfaces::evaluate_script(std::string_view label, const std::string& script,
                                               std::function<void(Result<std::string>)>& done) {
    WebKitWebView* view = nullptr;
    if (auto found = impl_->windows.find(label); found != impl_->windows.end()) view = found->second.view;
    if (auto found = impl_->views.find(label); found != impl_->views.end()) view = found->second.view;
    if (!view) return false;
    evaluate_web_view_script(view, script, std::move(done));
    return true;
}

// Gives a borrowed GtkWidget pointer, or null for an unknown label; overlay views are not looked
// up. It is valid only until the window is destroyed.
void* DesktopDashboardSurfaces::native_window(std::string_view label) const {
    auto found = impl_->windows.find(label);
    return found == impl_->windows.end() ? nullptr : found->second.window;
}

void DesktopDashboardSurfaces::close_window(std::string_view label) {
    // Destroying the window runs on_window_destroyed, which erases this entry, so `found` must not
    // be used afterwards.
    if (auto found = impl_->windows.find(label); found != impl_->windows.end()) gtk_widget_destroy(found->second.window);
}

void DesktopDashboardSurfaces::destroy_all() {
    // The pointers are copied first because each destroy erases its entry from the map, which
    // would invalidate the iterator of a loop running over it. Overlay views are left alone here;
    // they are children of the main window's overlay and are destroyed with it.
    std::vector<GtkWidget*> windows;
    for (const auto& [label, surface] : impl_->windows) windows.push_back(surface.window);
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
}

}  // namespace orvel::platform
