// The provider sign-in window in a real WebKitGTK shell (a private Xvfb when there
// is no display): a loopback page stands in for the provider's authorization page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "context/frontend_assets.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/private_x_server.h"
#include "platform/shell/desktop_shell.h"
#include "shell/desktop_shell_test_support.h"

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel::platform {
namespace {

using orvel::testing::LoopbackHttpServer;
using orvel::testing::LoopbackResponse;

constexpr std::string_view kMainPage = R"(<!doctype html><title>ready</title><script>
  window.completed = 0;
  const ipc = window.__ORVEL_IPC__;
  const handler = ipc.registerCallback(() => { window.completed += 1; });
  ipc.invoke("event:listen", { event: "provider://oauth-completed", handler });
</script>)";

LoopbackResponse html(std::string body) {
    LoopbackResponse response = LoopbackResponse::text(200, std::move(body));
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return response;
}

// What the window's caller saw.
struct Login {
    std::mutex mutex;
    std::vector<std::string> stored;
    std::vector<std::string> classified;  // every navigation the window asked about
    int cancels = 0;

    int cancel_count() {
        std::lock_guard lock(mutex);
        return cancels;
    }
    std::vector<std::string> stored_urls() {
        std::lock_guard lock(mutex);
        return stored;
    }
    bool asked_about(std::string_view url) {
        std::lock_guard lock(mutex);
        return std::find(classified.begin(), classified.end(), url) != classified.end();
    }
};

TEST(ProviderSignInWindow, CapturesTheCallbackShowsTheFailurePageAndCancelsOnEscape) {
    // The page bridge and the sign-in scripts are the front end's: a build without it has neither.
    if (frontend_provider_sign_in_scripts().empty()) GTEST_SKIP() << "this build embeds no front end";
    orvel::testing::ensure_private_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    // The loopback redirect URI: nothing may ever reach it.
    LoopbackHttpServer redirect_target;
    const std::string redirect = redirect_target.base_url() + "/callback";
    const std::string callback = redirect + "?code=c0de-abc&state=st4te-xyz";

    LoopbackHttpServer provider;
    LoopbackResponse authorize = html(R"(<!doctype html><title>authorize</title>
        <p>Sign in to continue to the application</p><button>Sign in</button><a id="go" href="/continue">Continue</a>)");
    authorize.headers.push_back({"Set-Cookie", "provider_session=one; Path=/"});
    provider.on("GET", "/authorize", authorize);
    LoopbackResponse to_callback;
    to_callback.status = 302;
    to_callback.headers = {{"Location", callback}};
    provider.on("GET", "/continue", to_callback);
    provider.on("GET", "/empty", html("<!doctype html><html><head><title>empty</title></head><body> </body></html>"));
    provider.on("GET", "/form", html(R"(<!doctype html><title>form</title><input id="field"><button>Go</button>)"));

    Login login;
    auto options_for = [&](std::string path, std::chrono::milliseconds delay) {
        ProviderSignInWindowOptions options;
        options.url = provider.base_url() + path + "?state=st4te-xyz&code_challenge=ch4llenge";
        options.display_url = provider.base_url() + path;
        options.title = "Connect OpenAI to ORVEL OS";
        options.failure_page_delay = delay;
        options.page_program = frontend_provider_sign_in_scripts();
        options.hooks.classify = [&redirect, &login](const std::string& url) {
            {
                std::lock_guard lock(login.mutex);
                login.classified.push_back(url);
            }
            if (url.rfind("orvel-oauth://recover", 0) == 0) return ProviderSignInNavigation::recover;
            if (url.rfind("orvel-oauth://cancel", 0) == 0) return ProviderSignInNavigation::cancel;
            if (url.rfind("orvel-oauth:", 0) == 0) return ProviderSignInNavigation::ignore;
            if (url.rfind(redirect + "?", 0) == 0) return ProviderSignInNavigation::callback;
            return ProviderSignInNavigation::allow;
        };
        options.hooks.store_callback = [&login](const std::string& url) -> Status {
            std::lock_guard lock(login.mutex);
            login.stored.push_back(url);
            return {};
        };
        options.hooks.cancel_login = [&login] {
            std::lock_guard lock(login.mutex);
            ++login.cancels;
        };
        return options;
    };

    ShellHost host;
    host.serve_asset = [](std::string_view) -> std::optional<ShellAsset> {
        return ShellAsset{std::string(kMainPage), "text/html"};
    };
    DesktopShell shell(host, DesktopShellOptions{.single_instance = false, .handle_signals = false,
                                                 .page_bridge = frontend_page_bridge()});

    ::testing::internal::CaptureStderr();
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            auto wait_until = [&](const std::function<bool()>& done) {
                return shell.pump_until_for_testing(done, orvel::testing::kPatience);
            };
            auto in_window = [&](const char* expression) {
                return evaluate(shell, "provider-oauth", std::string("JSON.stringify(") + expression + ")");
            };
            auto completed = [&] { return evaluate(shell, "main", "String(window.completed)"); };
            auto pause = [&](int ms) { shell.pump_until_for_testing([] { return false; }, std::chrono::milliseconds(ms)); };
            ASSERT_TRUE(wait_until([&] { return completed() == "0"; }));

            // The provider's page: no IPC object, no way to the application's origin.
            ASSERT_TRUE(shell.open_provider_sign_in_window(options_for("/authorize", std::chrono::seconds(60))));
            ASSERT_TRUE(wait_until([&] { return in_window("document.title") == "\"authorize\""; }));
            EXPECT_EQ(in_window("typeof window.__ORVEL_IPC__"), "\"undefined\"");
            EXPECT_EQ(in_window("String(window.webkit && window.webkit.messageHandlers && "
                                "window.webkit.messageHandlers.orvelIpc)"),
                      "\"undefined\"");
            in_window("(location.href = 'orvel://localhost/index.html', 1)");
            // The window decides as it asks: once asked, the navigation was refused.
            EXPECT_TRUE(wait_until([&] { return login.asked_about("orvel://localhost/index.html"); }));
            EXPECT_EQ(in_window("location.pathname"), "\"/authorize\"");

            // A second opening replaces the first without ending its login, after
            // clearing the provider's cookie the first page set.
            ASSERT_TRUE(shell.open_provider_sign_in_window(options_for("/authorize", std::chrono::seconds(60))));
            ASSERT_TRUE(wait_until([&] {
                return shell.has_window("provider-oauth") && in_window("document.title") == "\"authorize\"";
            }));
            EXPECT_EQ(login.cancel_count(), 0);

            // The provider redirects to the loopback redirect URI: captured and handed
            // over, never loaded; the window closes and the front end hears of it.
            in_window("(document.getElementById('go').click(), 1)");
            EXPECT_TRUE(wait_until([&] { return !login.stored_urls().empty() && !shell.has_window("provider-oauth"); }));
            EXPECT_EQ(login.stored_urls(), std::vector<std::string>{callback});
            EXPECT_TRUE(wait_until([&] { return completed() == "1"; }));
            EXPECT_EQ(redirect_target.request_count(), 0u);
            EXPECT_EQ(login.cancel_count(), 0);

            // An empty page gives way to the failure page after the delay; its
            // recovery button closes the window and keeps the login pending.
            ASSERT_TRUE(shell.open_provider_sign_in_window(options_for("/empty", std::chrono::milliseconds(300))));
            EXPECT_TRUE(wait_until([&] {
                return in_window("!!document.getElementById('orvel-provider-oauth-failure')") == "true";
            }));
            EXPECT_EQ(in_window("document.title"), "\"Provider sign-in needs attention\"");
            in_window("(document.getElementById('orvel-oauth-recover').click(), 1)");
            EXPECT_TRUE(wait_until([&] { return !shell.has_window("provider-oauth"); }));
            // A cancel would come with the window's close: a short look suffices.
            pause(300);
            EXPECT_EQ(login.cancel_count(), 0);
            EXPECT_EQ(completed(), "1");

            // A page with a field and a button is left alone; Escape in the field cancels.
            ASSERT_TRUE(shell.open_provider_sign_in_window(options_for("/form", std::chrono::milliseconds(300))));
            ASSERT_TRUE(wait_until([&] { return in_window("document.title") == "\"form\""; }));
            // Nothing to wait for: the page is left as it is past the 300 ms delay.
            pause(1000);
            EXPECT_EQ(in_window("document.title"), "\"form\"");
            // Escape pressed while the provider's field has the focus.
            in_window("(document.getElementById('field').focus(), document.getElementById('field').dispatchEvent("
                      "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true})), 1)");
            EXPECT_TRUE(wait_until([&] { return login.cancel_count() == 1 && !shell.has_window("provider-oauth"); }));
            EXPECT_TRUE(wait_until([&] { return completed() == "2"; }));

            // The user's close of a window not yet handled cancels its login.
            ASSERT_TRUE(shell.open_provider_sign_in_window(options_for("/form", std::chrono::seconds(60))));
            ASSERT_TRUE(wait_until([&] { return shell.has_window("provider-oauth"); }));
            EXPECT_TRUE(shell.close_window("provider-oauth"));
            EXPECT_TRUE(wait_until([&] { return login.cancel_count() == 2; }));
            EXPECT_TRUE(wait_until([&] { return completed() == "3"; }));
            EXPECT_EQ(redirect_target.request_count(), 0u);
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    std::string written = ::testing::internal::GetCapturedStderr();

    const std::string authorize_display = provider.base_url() + "/authorize";
    EXPECT_NE(written.find("ORVEL provider authorization cookie reset requested: " + authorize_display + "\n"),
              std::string::npos);
    EXPECT_NE(written.find("ORVEL provider authorization cookie reset: " + authorize_display + " cookies_cleared=0\n"),
              std::string::npos);
    EXPECT_NE(written.find("ORVEL provider authorization cookie reset: " + authorize_display + " cookies_cleared=1\n"),
              std::string::npos)
        << written;
    // Codes and state never reach the diagnostics.
    EXPECT_EQ(written.find("st4te-xyz"), std::string::npos) << written;
    EXPECT_EQ(written.find("c0de-abc"), std::string::npos) << written;
    EXPECT_EQ(written.find("ch4llenge"), std::string::npos) << written;
}

}  // namespace
}  // namespace orvel::platform
