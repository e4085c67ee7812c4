/*
 * Builds the sign-in window's two injected scripts and decides, from its navigations and its
 * close, how a login ends. on_navigation answers at once whether a URL may load and hands the
 * slower work to run_blocking; on_close_requested does the same for a close. Recover, cancel and
 * close take the shared handled flag before they act, while a callback takes it only once its URL
 * is stored.
 */
#include "platform/shell/provider_oauth_window.h"

#include <nlohmann/json.hpp>

#include "platform/shell/page_bridge_script.h"

namespace orvel::platform {

namespace {

std::string sign_in_script(std::string_view program, const nlohmann::json& settings) {
    return script_with_settings(program, "__ORVEL_SIGN_IN_CONFIG__", settings);
}

}  // namespace

std::string provider_sign_in_failure_page_script(std::string_view program, std::chrono::milliseconds delay) {
    // A negative delay counts as zero: -5 gives 0, 8000 stays 8000.
    const auto delay_ms = delay.count() < 0 ? 0 : delay.count();
    return sign_in_script(program, {{"part", "failure-page"}, {"failurePageDelayMs", delay_ms}});
}

std::string provider_sign_in_escape_script(std::string_view program) {
    return sign_in_script(program, {{"part", "escape"}});
}

ProviderSignInFlow::ProviderSignInFlow(ProviderSignInWindowHooks hooks, Actions actions)
    : hooks_(std::move(hooks)), actions_(std::move(actions)) {
    // Without a runner the work runs inside the handler's own call. The other missing actions
    // become no-ops, so the flow can call them unchecked.
    if (!actions_.run_blocking) actions_.run_blocking = [](std::function<void()> work) { work(); };
    auto nothing = [] {};
    if (!actions_.show_and_focus_main) actions_.show_and_focus_main = nothing;
    if (!actions_.emit_completed) actions_.emit_completed = nothing;
    if (!actions_.close_window) actions_.close_window = nothing;
    if (!actions_.show_failure_notice) actions_.show_failure_notice = nothing;
}

// exchange returns the old value, so the first caller sees false and gets true; later callers get
// false, even when two threads race.
bool ProviderSignInFlow::mark_handled() { return !handled_->exchange(true); }

bool ProviderSignInFlow::on_navigation(const std::string& url) {
    ProviderSignInNavigation action = hooks_.classify ? hooks_.classify(url) : ProviderSignInNavigation::allow;
    switch (action) {
        case ProviderSignInNavigation::allow:
            return true;
        case ProviderSignInNavigation::ignore:
            return false;
        case ProviderSignInNavigation::recover:
            if (!mark_handled()) return false;
            actions_.run_blocking([actions = actions_] {
                actions.show_and_focus_main();
                actions.close_window();
            });
            return false;
        case ProviderSignInNavigation::cancel:
            if (!mark_handled()) return false;
            actions_.run_blocking([cancel = hooks_.cancel_login, actions = actions_] {
                if (cancel) cancel();
                actions.show_and_focus_main();
                actions.emit_completed();
                actions.close_window();
            });
            return false;
        case ProviderSignInNavigation::callback:
            // The redirect never reaches the loopback address; it is stored instead.
            if (handled_->load() || storing_->exchange(true)) return false;
            // The work holds the flags by shared pointer because the flow may be destroyed while
            // the store still runs.
            actions_.run_blocking([store = hooks_.store_callback, actions = actions_, handled = handled_,
                                   storing = storing_, url] {
                Status stored = store ? store(url) : Status(fail("no callback store"));
                // Released before the notice, so that the user can try again in the same window
                // and a new callback is accepted.
                storing->store(false);
                if (!stored) return actions.show_failure_notice();
                // A close that came first has already decided the outcome.
                if (handled->exchange(true)) return;
                actions.emit_completed();
                actions.close_window();
            });
            return false;
    }
    return false;
}

void ProviderSignInFlow::on_close_requested() {
    // After a recover, a cancel or a stored callback this returns here, so the login is not
    // cancelled by the close that follows.
    if (!mark_handled()) return;
    actions_.run_blocking([cancel = hooks_.cancel_login, actions = actions_] {
        if (cancel) cancel();
        actions.show_and_focus_main();
        actions.emit_completed();
    });
}

}  // namespace orvel::platform
