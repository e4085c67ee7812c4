#pragma once
// The app-owned provider sign-in window "provider-oauth": what its caller supplies,
// and the outcome logic every shell shares. The window shows the provider's
// authorization page in a web context of its own, without the IPC object, and
// refuses every navigation to the application's origin. Each navigation is
// classified by the caller's rules; the window's handled flag, shared by the
// navigation handler and the close handler, lets exactly one of them decide how
// the login ends. Nothing here knows about providers or storage.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

inline constexpr std::string_view kProviderSignInWindowLabel = "provider-oauth";
inline constexpr std::string_view kProviderSignInCompletedEvent = "provider://oauth-completed";
// Asks the sign-in page to show its failure notice.
inline constexpr std::string_view kProviderSignInFailureScript =
    "window.__ORVEL_SHOW_PROVIDER_OAUTH_FAILURE__ && window.__ORVEL_SHOW_PROVIDER_OAUTH_FAILURE__();";

// How the window treats one navigation.
enum class ProviderSignInNavigation {
    allow,     // an ordinary page of the provider: let it load
    ignore,    // "orvel-oauth" with an unknown host: refuse it
    recover,   // "orvel-oauth://recover": close, back to the main window, login stays pending
    cancel,    // "orvel-oauth://cancel": cancel the login, close
    callback,  // the login's own redirect: store it instead of loading it
};

struct ProviderSignInWindowHooks {
    // Every URL the window is about to load, redirects and new-window requests
    // included. Runs on the shell's event loop: quick, no storage, no network.
    std::function<ProviderSignInNavigation(const std::string& url)> classify;
    // Stores the captured callback URL as the login's callback record. Runs off the
    // event loop. An error leaves the window open, not handled, with its failure notice.
    std::function<Status(const std::string& callback_url)> store_callback;
    // Cancels the pending login; the outcome is dropped. Runs off the event loop.
    std::function<void()> cancel_login;
};

struct ProviderSignInWindowOptions {
    // The verified authorization URL (the caller has checked it).
    std::string url;
    // Its origin and path only (no query): the form written to standard error.
    std::string display_url;
    std::string title;
    ProviderSignInWindowHooks hooks;
    // Runs off the event loop when the window could not be created after the
    // opening had started; `error` is the shell's reason.
    std::function<void(const std::string& error)> on_open_failed;
    // How long a page that stays empty waits before the failure page replaces it.
    std::chrono::milliseconds failure_page_delay{8000};
    // The window's scripts as the front end's build made them (kProviderSignInAsset).
    std::string page_program;
};

// Where the front end's build puts the sign-in window's scripts in its asset bundle: one program,
// run with the part it is to install.
inline constexpr std::string_view kProviderSignInAsset = "/bridge/provider-sign-in.js";

// The failure-page script: recovery page for an empty or refused page after
// `delay`, published as `__ORVEL_SHOW_PROVIDER_OAUTH_FAILURE__` (top frame).
std::string provider_sign_in_failure_page_script(std::string_view program, std::chrono::milliseconds delay);
// Escape, in any frame, navigates to "orvel-oauth://cancel".
std::string provider_sign_in_escape_script(std::string_view program);

// The outcome logic of one sign-in window, whatever shows it. Shared by the
// navigation handler, the close handler and the application's own closes.
class ProviderSignInFlow {
public:
    // What the flow asks of the shell that shows the window.
    struct Actions {
        // Runs blocking work off the event loop.
        std::function<void(std::function<void()>)> run_blocking;
        // Shows and focuses "main"; failures ignored.
        std::function<void()> show_and_focus_main;
        // Emits "provider://oauth-completed" with a null payload.
        std::function<void()> emit_completed;
        // Closes the sign-in window; its close handler then finds the flow handled.
        std::function<void()> close_window;
        // Runs the failure-notice script in the window.
        std::function<void()> show_failure_notice;
    };

    ProviderSignInFlow(ProviderSignInWindowHooks hooks, Actions actions);

    // The navigation handler: whether the URL may load. Event loop; never blocks.
    bool on_navigation(const std::string& url);
    // The close handler, for every close request (the user's and the application's).
    // The first decider cancels the pending login, shows the main window and emits.
    void on_close_requested();
    // Marks the window handled so that a following close keeps the login pending;
    // true when this call decided.
    bool mark_handled();
    bool is_handled_for_testing() const { return handled_->load(); }

private:
    ProviderSignInWindowHooks hooks_;
    Actions actions_;
    std::shared_ptr<std::atomic<bool>> handled_ = std::make_shared<std::atomic<bool>>(false);
    // One callback is stored at a time; a second capture while one is in flight is refused.
    std::shared_ptr<std::atomic<bool>> storing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvel::platform
