// The provider sign-in window's outcome logic through the command-side shell: the
// handled flag shared by navigation and close, the application's own closes, and
// the closing steps when the window cannot be created.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/fake_command_shell.h"
#include "platform/shell/browser_shell.h"
#include "providers/provider_oauth_window_finish.h"

namespace orvel {
namespace {

// Checks that a sign-in is decided once, whichever comes first: a captured redirect, a cancel
// link, the user's close or a window that fails to open. Tests on the fake shell send it URLs,
// which classify sorts, and read the outcome from the shell's counters and from the Login whose
// hooks the window holds. Two tests build the flow directly and pass counting lambdas as its
// actions, which lets one of them hold a store open while a close arrives. The last tests cover
// the browser shell's refusal and the exact text of the page scripts.
constexpr std::string_view kRedirect = "http://127.0.0.1:56121/callback";
// The query carries a recognisable state value, so the creation failure test can prove that it
// stays out of the error output.
constexpr std::string_view kAuthorization = "https://auth.example.test/oauth/authorize?state=s3cret-state&code_challenge=abc";

// A stand-in for the redirect rules: the redirect URI with any query is the callback.
ProviderSignInNavigation classify(const std::string& url) {
    // rfind with position 0 can match at the start only, which makes it a prefix test.
    if (url.rfind("orvel-oauth:", 0) == 0) {
        std::string rest = url.substr(std::string_view("orvel-oauth:").size());
        // A bare "orvel-oauth:" leaves an empty rest and ends here. The answer is ignore, not
        // allow, so an unknown link of this scheme does not load.
        if (rest.rfind("//", 0) != 0) return ProviderSignInNavigation::ignore;
        // The host runs from index 2 to the next delimiter: in "//recover/any/path" the slash is
        // at 9, so 7 characters give "recover". In "//cancel" nothing is found, and the huge count
        // that results is cut by substr to the end of the string.
        std::string host = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
        if (host == "recover") return ProviderSignInNavigation::recover;
        if (host == "cancel") return ProviderSignInNavigation::cancel;
        return ProviderSignInNavigation::ignore;
    }
    // The "?" is part of the prefix, so the redirect address without a query falls through to
    // allow, as does another path on the same port.
    if (url.rfind(std::string(kRedirect) + "?", 0) == 0) return ProviderSignInNavigation::callback;
    return ProviderSignInNavigation::allow;
}

// One pending login as the window's caller sees it.
struct Login {
    std::mutex mutex;
    std::vector<std::string> stored;
    // While set, each store fails with this text; resetting it lets the next one succeed, even for
    // a window already open, because the hook reads it when called.
    std::optional<std::string> store_failure;
    int cancels = 0;

    // The hooks capture this Login's address, so it must stay alive for as long as a window may
    // call them. Both the storing and the cancelling hook take the mutex before touching the
    // fields.
    ProviderSignInWindowHooks hooks() {
        ProviderSignInWindowHooks hooks;
        hooks.classify = classify;
        hooks.store_callback = [this](const std::string& url) -> Status {
            std::lock_guard lock(mutex);
            // Returning before the push keeps a failed callback out of the stored list.
            if (store_failure) return fail(*store_failure);
            stored.push_back(url);
            return {};
        };
        hooks.cancel_login = [this] {
            std::lock_guard lock(mutex);
            ++cancels;
        };
        return hooks;
    }
};

struct SignInWindow : ::testing::Test {
    testing::FakeCommandShell shell;
    Login login;

    // A failed ASSERT leaves only this helper, not the test that called it.
    void open() {
        ASSERT_TRUE(shell.open_provider_sign_in_window({std::string(kAuthorization), "OpenAI", login.hooks()}));
    }
};

TEST_F(SignInWindow, EachNavigationActionEndsTheWindowAsItsRuleSays) {
    // The rows below are filled by position, so they depend on the order of these members. The
    // numbers are the counts expected after a single navigation.
    struct Case {
        std::string url;
        bool loads;
        bool window_stays;
        int cancels;
        std::size_t events;
        int main_focus;
        std::size_t stored;
    };
    // The three endings differ: recover closes the window and focuses main but neither cancels nor
    // emits; cancel does all of these; the callback stores and emits without asking for focus.
    const Case cases[] = {
        {"https://auth.example.test/log-in", true, true, 0, 0, 0, 0},
        {"http://127.0.0.1:56121/elsewhere?code=c", true, true, 0, 0, 0, 0},
        {"orvel-oauth://unknown", false, true, 0, 0, 0, 0},
        {"orvel-oauth:", false, true, 0, 0, 0, 0},
        {"orvel-oauth://recover/any/path", false, false, 0, 0, 1, 0},
        {"orvel-oauth://cancel", false, false, 1, 1, 1, 0},
        {std::string(kRedirect) + "?code=abc&state=s", false, false, 0, 1, 0, 1},
    };
    // A new shell and login for each row let its counts start from zero.
    for (const auto& c : cases) {
        testing::FakeCommandShell fresh;
        Login fresh_login;
        ASSERT_TRUE(fresh.open_provider_sign_in_window({std::string(kAuthorization), "OpenAI", fresh_login.hooks()}));
        EXPECT_EQ(fresh.navigate_sign_in_window(c.url), c.loads) << c.url;
        EXPECT_EQ(fresh.has_sign_in_window(), c.window_stays) << c.url;
        EXPECT_EQ(fresh_login.cancels, c.cancels) << c.url;
        EXPECT_EQ(fresh.completed_events(), c.events) << c.url;
        EXPECT_EQ(fresh.main_window_focus_requests.load(), c.main_focus) << c.url;
        EXPECT_EQ(fresh_login.stored.size(), c.stored) << c.url;
        // Whatever ended the window, a later close by the user changes nothing more.
        fresh.user_closes_sign_in_window();
        // Rows whose window stays are left out, since there the user's close is the first ending
        // and does cancel.
        if (!c.window_stays) {
            EXPECT_EQ(fresh_login.cancels, c.cancels) << c.url;
            EXPECT_EQ(fresh.completed_events(), c.events) << c.url;
        }
    }
}

TEST_F(SignInWindow, CloseAfterCapturedCallbackNeitherCancelsNorEmitsAgain) {
    open();
    std::string callback = std::string(kRedirect) + "?code=abc&state=s";
    EXPECT_FALSE(shell.navigate_sign_in_window(callback));
    EXPECT_EQ(login.stored, std::vector<std::string>{callback});
    EXPECT_EQ(shell.completed_events(), 1u);
    // Both kinds of close arrive after the callback has settled the login, so the counts must stay
    // as they were.
    shell.close_provider_sign_in_window();
    shell.user_closes_sign_in_window();
    EXPECT_EQ(login.cancels, 0);
    EXPECT_EQ(shell.completed_events(), 1u);
    // A second capture of the same redirect after the window has ended stores nothing.
    EXPECT_FALSE(shell.navigate_sign_in_window(callback));
    EXPECT_EQ(login.stored.size(), 1u);
}

TEST_F(SignInWindow, UserCloseBeforeTheCallbackCancelsOnceAndBringsMainBack) {
    open();
    shell.user_closes_sign_in_window();
    shell.user_closes_sign_in_window();
    shell.close_provider_sign_in_window();
    // Three closes give one cancel, one event and one focus request: only the first finds the
    // login still pending.
    EXPECT_EQ(login.cancels, 1);
    EXPECT_EQ(shell.completed_events(), 1u);
    EXPECT_EQ(shell.main_window_focus_requests.load(), 1);
    EXPECT_FALSE(shell.has_sign_in_window());
}

// Asks the flow itself twice, with no window in between that could swallow the second request.
TEST_F(SignInWindow, TwoCloseRequestsOnOneWindowCancelOnce) {
    int cancels = 0, emits = 0;
    platform::ProviderSignInFlow::Actions actions;
    actions.emit_completed = [&] { ++emits; };
    ProviderSignInWindowHooks hooks = login.hooks();
    // Replaces the Login's own hook, so cancels are counted in the local variable and not in
    // login.
    hooks.cancel_login = [&] { ++cancels; };
    platform::ProviderSignInFlow flow(hooks, actions);
    flow.on_close_requested();
    flow.on_close_requested();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(emits, 1);
}

TEST_F(SignInWindow, KeepPendingCloseAndReplacementLeaveTheLoginPending) {
    open();
    // Passing true takes the window away without settling the login: no cancel and no event.
    shell.close_provider_sign_in_window(true);
    EXPECT_FALSE(shell.has_sign_in_window());
    EXPECT_EQ(login.cancels, 0);
    EXPECT_EQ(shell.completed_events(), 0u);

    open();
    Login second;
    ASSERT_TRUE(shell.open_provider_sign_in_window({std::string(kAuthorization), "xAI", second.hooks()}));
    EXPECT_EQ(login.cancels, 0);
    EXPECT_EQ(shell.completed_events(), 0u);
    // The first window, the one opened after it was closed as pending, and the replacement.
    EXPECT_EQ(shell.sign_in_window_opens.load(), 3);
    // Only the newest window is open, and it answers to the newest login.
    EXPECT_FALSE(shell.navigate_sign_in_window("orvel-oauth://cancel"));
    EXPECT_EQ(second.cancels, 1);
    EXPECT_EQ(login.cancels, 0);
}

TEST_F(SignInWindow, CallbackThatCannotBeStoredShowsTheFailureNoticeAndStaysOpen) {
    login.store_failure = "Unable to save OAuth callback in encrypted workspace storage: locked";
    open();
    std::string callback = std::string(kRedirect) + "?code=abc&state=s";
    // A redirect that could not be stored is still kept from loading in the window.
    EXPECT_FALSE(shell.navigate_sign_in_window(callback));
    EXPECT_EQ(shell.failure_notices.load(), 1);
    EXPECT_TRUE(shell.has_sign_in_window());
    EXPECT_EQ(shell.completed_events(), 0u);
    // Not handled: the user's close still cancels, and a later capture can still store.
    login.store_failure.reset();
    EXPECT_FALSE(shell.navigate_sign_in_window(callback));
    EXPECT_EQ(login.stored.size(), 1u);
    EXPECT_EQ(shell.completed_events(), 1u);
    EXPECT_EQ(login.cancels, 0);
}

TEST_F(SignInWindow, CloseRacingAStoringCallbackDecidesOnce) {
    // The callback is being stored on a worker while the user closes the window.
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool store_started = false, release_store = false;
    int cancels = 0, emits = 0, closes = 0;
    std::vector<std::thread> workers;
    platform::ProviderSignInFlow::Actions actions;
    // A real thread lets on_navigation return while the store hook is still waiting at the gate.
    actions.run_blocking = [&](std::function<void()> work) { workers.emplace_back(std::move(work)); };
    actions.emit_completed = [&] { ++emits; };
    actions.close_window = [&] { ++closes; };
    ProviderSignInWindowHooks hooks;
    hooks.classify = classify;
    hooks.cancel_login = [&] { ++cancels; };
    // Reports that storing has begun, then blocks until released. The wait gives up the mutex, so
    // the test thread can take it and see store_started.
    hooks.store_callback = [&](const std::string&) -> Status {
        std::unique_lock lock(gate_mutex);
        store_started = true;
        gate_changed.notify_all();
        gate_changed.wait(lock, [&] { return release_store; });
        return {};
    };
    platform::ProviderSignInFlow flow(hooks, actions);
    EXPECT_FALSE(flow.on_navigation(std::string(kRedirect) + "?code=abc&state=s"));
    {
        // Without this wait the close could come before storing begins, and the race would not be
        // tested. The predicate also covers a notification sent before the wait started.
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return store_started; });
    }
    // A second capture while the first is being stored is refused without a second store.
    EXPECT_FALSE(flow.on_navigation(std::string(kRedirect) + "?code=abc&state=s"));
    flow.on_close_requested();
    {
        // The flag changes under the mutex; otherwise the worker could test it, miss the
        // notification and sleep for good.
        std::lock_guard lock(gate_mutex);
        release_store = true;
    }
    gate_changed.notify_all();
    // The counters are read only once the worker has finished. Joining is also required, as
    // destroying a joinable thread terminates the program.
    for (auto& worker : workers) worker.join();
    // The close made during storing wins. The store then succeeds but finds the flow settled, so
    // it adds no second event and does not ask to close the window.
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(emits, 1);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(flow.is_handled_for_testing());
}

TEST_F(SignInWindow, WindowThatCannotBeCreatedFinishesTheFlowWithoutTheQuery) {
    open();
    ::testing::internal::CaptureStderr();
    // Capture surrounds this call alone, so the exact comparison below sees nothing written by
    // open().
    shell.fail_sign_in_window_creation();
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "ORVEL provider authorization window failed: https://auth.example.test/oauth/authorize\n");
    EXPECT_EQ(written.find("s3cret"), std::string::npos);
    EXPECT_EQ(login.cancels, 1);
    EXPECT_EQ(shell.main_window_focus_requests.load(), 1);
    // An ASSERT, because back() on the next line needs an event to exist.
    ASSERT_EQ(shell.completed_events(), 1u);
    EXPECT_EQ(shell.sink.events.back().second, "null");
}

TEST_F(SignInWindow, OpeningThatTheShellRefusesIsAnErrorAndOpensNothing) {
    // Here the failure comes back as the result of opening, unlike a failed creation, which ends
    // through the login's cancel and the completed event.
    shell.sign_in_open_failure = "Unable to prepare the provider sign-in session.";
    auto opened = shell.open_provider_sign_in_window({std::string(kAuthorization), "OpenAI", login.hooks()});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Unable to prepare the provider sign-in session.");
    EXPECT_FALSE(shell.has_sign_in_window());
}

TEST(SignInWindowWithoutDisplay, BrowserShellRefusesWithAClearError) {
    // The host is empty and the options carry no hooks, so the refusal has to come before either
    // is needed.
    platform::BrowserShell browser(platform::ShellHost{});
    platform::ProviderSignInWindowOptions options;
    options.url = std::string(kAuthorization);
    auto opened = browser.open_provider_sign_in_window(std::move(options));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "The provider sign-in window is not available without a display.");
    EXPECT_FALSE(browser.has_window("provider-oauth"));
}

// The front end's program, run with the part it installs and the failure page's delay as data.
TEST(SignInFailurePage, ScriptsCarryTheirPartAndTheDelay) {
    constexpr std::string_view program = "window.installed = true;";
    struct Case {
        std::string script;
        std::string settings;
    };
    // A delay of 8000 ms passes through, -5 is raised to 0, and the escape script carries no delay
    // at all. The text is compared exactly, so the order of the keys matters too.
    const Case cases[] = {
        {platform::provider_sign_in_failure_page_script(program, std::chrono::milliseconds(8000)),
         R"({"failurePageDelayMs":8000,"part":"failure-page"})"},
        {platform::provider_sign_in_failure_page_script(program, std::chrono::milliseconds(-5)),
         R"({"failurePageDelayMs":0,"part":"failure-page"})"},
        {platform::provider_sign_in_escape_script(program), R"({"part":"escape"})"},
    };
    // The program becomes the body of a function called at once with the settings. The line break
    // after it keeps a closing line comment in the program from swallowing the brace.
    for (const auto& c : cases)
        EXPECT_EQ(c.script,
                  "(function (__ORVEL_SIGN_IN_CONFIG__) {\n" + std::string(program) + "\n})(" + c.settings + ");\n");
}

}  // namespace
}  // namespace orvel
