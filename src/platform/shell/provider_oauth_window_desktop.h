#pragma once
// The provider sign-in window of the desktop shell: a GTK window whose WebKit view
// lives in a web context of its own (in memory only, no application scheme, no
// IPC object), so its pages can neither call the core nor reach the application's
// origin. The desktop shell owns one and routes the label "provider-oauth" to it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell/provider_oauth_window.h"

namespace orvel::platform {

class DesktopProviderSignInWindow {
public:
    // What the window needs of the desktop shell; every call returns at once.
    struct ShellSide {
        // Queues a task on the GTK thread.
        std::function<void(std::function<void()>)> post_to_loop;
        // Shows and focuses "main" (GTK thread).
        std::function<void()> show_and_focus_main;
        std::function<void(std::string_view event, std::string json_payload)> emit;
    };

    explicit DesktopProviderSignInWindow(ShellSide side);
    ~DesktopProviderSignInWindow();
    DesktopProviderSignInWindow(const DesktopProviderSignInWindow&) = delete;
    DesktopProviderSignInWindow& operator=(const DesktopProviderSignInWindow&) = delete;

    // GTK thread. Closes a window still open keeping
    // its login pending, clears the cookies of the URL in the sign-in profile, then
    // creates the window; a failure after this point goes to `on_open_failed`.
    void open(ProviderSignInWindowOptions options);
    // GTK thread. Also drops an opening whose cookie reset has not finished yet.
    void close(bool keep_login_pending);
    // GTK thread.
    bool is_open() const;
    // GTK thread: the GtkWindow* while open, else null.
    void* native_window() const;
    // GTK thread; for tests: the page's result as text, handed to `done` on the GTK thread.
    void evaluate_script(std::string script, std::function<void(Result<std::string>)> done);
    // GTK thread: the window goes without its close handler (the shell is ending).
    void destroy_now();
    // Waits for the blocking work the window's handlers started (any thread but GTK's
    // once the loop has ended).
    void join_workers();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvel::platform
