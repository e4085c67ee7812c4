#pragma once
// What commands may ask of the webview application shell. The platform layer
// implements it; tests use an in-memory one.
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell/dashboard_surfaces.h"
#include "platform/shell/provider_oauth_window.h"
#include "platform/shell/window_geometry.h"

namespace orvel {

// Named events pushed to every web view of the application; emitting never blocks
// on the page and a failed delivery is dropped.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event_name, std::string json_payload) = 0;
};

// The app-owned provider sign-in window. `classify` gives the redirect rules
// action for a URL (event loop; pure), `store_callback` saves the captured callback
// record, `cancel_login` is `cancel_pending_provider_oauth` with its outcome dropped
// (both off the event loop).
using ProviderSignInNavigation = platform::ProviderSignInNavigation;
using ProviderSignInWindowHooks = platform::ProviderSignInWindowHooks;

struct ProviderSignInWindowRequest {
    // The authorization URL, already checked against the provider's verified
    // authorization endpoint by the caller.
    std::string authorization_url;
    // The pending login's provider, for the title "Connect <provider> to ORVEL OS".
    std::string provider;
    ProviderSignInWindowHooks hooks;
};

// The shell handle a command receives as its `app` parameter. A shell without
// windows keeps the defaults of the window operations.
class CommandShell {
public:
    virtual ~CommandShell() = default;
    virtual EventSink& events() = 0;
    // Starts a new process of the application and ends this one without the exit
    // handling; on success the real shell does not return. The error says why it could not.
    virtual Status restart_application() = 0;

    // Opens the window "provider-oauth" on the request's URL: a sign-in window still
    // open is closed first with its login kept pending, the cookies of the URL's
    // origin are cleared in the sign-in profile, then the window is created; returns
    // once the opening has started. A window that cannot be created afterwards ends
    // the flow through `finish_provider_oauth_window` (the login is cancelled, the
    // main window comes back, "provider://oauth-completed" is emitted).
    // Refused with "Unable to prepare the provider sign-in session." when it cannot
    // be handed to the shell, or with the shell's reason when it has no windows.
    virtual Status open_provider_sign_in_window(ProviderSignInWindowRequest request) {
        (void)request;
        return fail("The provider sign-in window is not available without a display.");
    }
    // `close_provider_oauth_window`: closes the sign-in window when it is open.
    // `keep_login_pending` (device-code switch) marks it handled first, so nothing
    // else happens; otherwise its close handler runs (cancels a login not yet
    // handled, shows the main window, emits "provider://oauth-completed").
    virtual void close_provider_sign_in_window(bool keep_login_pending = false) { (void)keep_login_pending; }
    // `show_and_focus_main_window`: failures and a missing window are ignored.
    virtual void show_and_focus_main_window() {}
    // Windows on the application's own page. An open one is brought forward in
    // three steps (shown, un-minimised, focused), each with the window system's
    // error, so a caller can say which one failed; otherwise one is created.
    enum class PageWindowStep { show, restore, focus };
    virtual bool has_page_window(std::string_view label) {
        (void)label;
        return false;
    }
    virtual Status present_page_window(std::string_view label, PageWindowStep step) {
        (void)label, (void)step;
        return fail("this shell has no windows of its own");
    }
    virtual Status open_page_window(std::string label, std::string page, std::string title,
                                    platform::WindowGeometry geometry) {
        (void)label, (void)page, (void)title, (void)geometry;
        return fail("this shell has no windows of its own");
    }
    // Sets the title of an open window on the application's own page; without one
    // nothing happens.
    virtual Status retitle_page_window(std::string_view label, std::string title) {
        (void)label, (void)title;
        return {};
    }

    // Dashboards: outside http(s) pages in windows of their own or in views laid over
    // the main window, each with a web context of its own and no bridge to the app.
    // A shell without them refuses every opening with `dashboard_refusal()` and has
    // no views to hide.
    virtual platform::DashboardSurfaces* dashboard_surfaces() const { return nullptr; }
    virtual bool shows_dashboards() const { return dashboard_surfaces() != nullptr; }
    virtual std::string dashboard_refusal() const {
        return "Dashboards open in the ORVEL OS desktop window only; this shell cannot show them.";
    }
    virtual bool has_dashboard_window(std::string_view label) {
        auto* surfaces = dashboard_surfaces();
        return surfaces && surfaces->has_window(label);
    }
    virtual Status open_dashboard_window(std::string label, std::string url, std::string title,
                                         platform::WindowGeometry geometry) {
        if (auto* surfaces = dashboard_surfaces())
            return surfaces->open_window(std::move(label), std::move(url), std::move(title), geometry);
        return fail(dashboard_refusal());
    }
    virtual Status navigate_dashboard_window(std::string_view label, std::string url) {
        if (auto* surfaces = dashboard_surfaces()) return surfaces->navigate_window(label, std::move(url));
        return fail(dashboard_refusal());
    }
    virtual Status focus_dashboard_window(std::string_view label) {
        if (auto* surfaces = dashboard_surfaces()) return surfaces->focus_window(label);
        return fail(dashboard_refusal());
    }
    virtual bool has_main_window() {
        auto* surfaces = dashboard_surfaces();
        return surfaces && surfaces->has_main_window();
    }
    virtual bool has_dashboard_view(std::string_view label) {
        auto* surfaces = dashboard_surfaces();
        return surfaces && surfaces->has_view(label);
    }
    virtual Status create_dashboard_view(std::string label, std::string url, platform::ViewBounds bounds) {
        if (auto* surfaces = dashboard_surfaces()) return surfaces->create_view(std::move(label), std::move(url), bounds);
        return fail(dashboard_refusal());
    }
    virtual Status place_dashboard_view(std::string_view label, platform::ViewBounds bounds) {
        if (auto* surfaces = dashboard_surfaces()) return surfaces->place_view(label, bounds);
        return fail(dashboard_refusal());
    }
    virtual Status navigate_dashboard_view(std::string_view label, std::string url) {
        if (auto* surfaces = dashboard_surfaces()) return surfaces->navigate_view(label, std::move(url));
        return fail(dashboard_refusal());
    }
    virtual Status show_dashboard_view(std::string_view label) {
        if (auto* surfaces = dashboard_surfaces()) return surfaces->show_view(label);
        return fail(dashboard_refusal());
    }
    virtual Status hide_dashboard_view(std::string_view label) {
        if (auto* surfaces = dashboard_surfaces()) return surfaces->hide_view(label);
        return fail(dashboard_refusal());
    }
};

}  // namespace orvel
