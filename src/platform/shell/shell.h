#pragma once
// The webview application shell as the core sees it: windows by label, calls from
// pages handed to the core, events to every page of the application's origin, a
// setup hook run once, and run events around exit. Two back ends on Linux: the
// desktop shell (GTK + WebKitGTK) and the browser shell (loopback HTTP).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/shell/dashboard_surfaces.h"
#include "platform/shell/provider_oauth_window.h"
#include "platform/shell/shell_reply.h"
#include "platform/shell/window_geometry.h"

namespace orvel::platform {

// One call of a core command by a page.
struct ShellInvocation {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    // The window whose page made the call ("main", "pellion-session-...").
    std::string window_label;
    // The account the page showed when the user acted; none on the page's own polls and reads.
    std::optional<std::string> account;
};

// A file of the application's origin, ready to send.
struct ShellAsset {
    std::string body;
    std::string media_type;
};

// What the shell calls in the core. `invoke` runs on the shell's IPC thread, one
// call at a time, and answers through the reply exactly once (now or later, from
// any thread). `serve_asset` gets the request path (no query) and may run on any thread.
// `permit_shell_operation` is asked before each of the shell's own operations a
// page calls, with its key ("<area>:<operation>") and the calling window's label;
// without it every one is refused.
struct ShellHost {
    std::function<void(ShellInvocation, ShellReply)> invoke;
    std::function<std::optional<ShellAsset>(std::string_view path)> serve_asset;
    std::function<Status(std::string_view operation, std::string_view window_label)> permit_shell_operation;
};

enum class RunEvent { exit_requested, exit };

class Shell;

struct ShellCallbacks {
    // Runs once on the event-loop thread before any page call is handled.
    std::function<void(Shell&)> setup;
    // Exit-requested and exit, each on the event-loop thread.
    std::function<void(Shell&, RunEvent)> on_run_event;
    // A second launch redirected to this process, with its arguments (desktop only).
    std::function<void(Shell&, const std::vector<std::string>& arguments)> on_second_instance;
    // A close request of the window "main": true keeps the window (it was hidden
    // or the program is ending by other means); false, or none, ends the program.
    std::function<bool(Shell&)> on_main_window_close_request;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Runs the event loop until the application quits; the process exit code.
    virtual int run(ShellCallbacks callbacks) = 0;

    // Sends a named event with its payload (one JSON value as text) to every page
    // of the application's origin. Any thread; never blocks on the pages; failures
    // are dropped.
    virtual void emit(std::string_view event, std::string json_payload) = 0;

    // Shows, un-minimises and focuses the window (desktop); "main window is not
    // available" when there is none.
    virtual Status show_window(std::string_view label) = 0;
    virtual bool has_window(std::string_view label) = 0;
    // Closes the window when it is open; closing a missing window succeeds.
    virtual Status close_window(std::string_view label) = 0;

    // Asks the event loop to end: the exit-requested and exit run events follow.
    // Any thread.
    virtual void request_exit() = 0;

    // The app-owned provider sign-in window (label "provider-oauth"). Any thread.
    // Closes a sign-in window still open keeping its login pending, clears the
    // cookies of the URL's origin in the sign-in profile, then creates the window
    // on the event loop; returns once that has started. A window that cannot be
    // created afterwards is reported through `on_open_failed`. A shell without
    // native windows refuses with an error.
    virtual Status open_provider_sign_in_window(ProviderSignInWindowOptions options) {
        (void)options;
        return fail("The provider sign-in window is not available without a display.");
    }
    // Closes the sign-in window when it is open. With `keep_login_pending` the window
    // is marked handled first, so its close handler changes nothing; otherwise the
    // close handler runs as for the user's close.
    virtual void close_provider_sign_in_window(bool keep_login_pending) { (void)keep_login_pending; }
    // Shows and focuses the window without leaving the minimised state; failures
    // and a missing window are ignored.
    virtual void show_and_focus_window(std::string_view label) { (void)show_window(label); }
    // Un-minimises, and gives the keyboard focus to, an open window; a missing
    // window is an error. A shell whose only window is the page has nothing to do.
    virtual Status restore_window(std::string_view label) { return show_window(label); }
    virtual Status focus_window(std::string_view label) { return show_window(label); }
    // Opens a window on the application's own page `page` (e.g. "index.html?..."),
    // from any thread. A shell without native windows refuses with an error.
    virtual Status open_page_window(std::string label, std::string page, std::string title, WindowGeometry geometry) {
        (void)label, (void)page, (void)title, (void)geometry;
        return fail("the browser shell has no windows of its own");
    }
    // Sets the title of an open window; a missing window is an error.
    virtual Status set_window_title(std::string_view label, std::string title) {
        (void)label, (void)title;
        return fail("the browser shell has no windows of its own");
    }
    // Dashboard windows and views over "main"; none in a shell without native windows.
    virtual DashboardSurfaces* dashboard_surfaces() { return nullptr; }
};

}  // namespace orvel::platform
