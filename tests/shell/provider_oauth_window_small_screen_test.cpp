// The provider sign-in window on an 800 x 600 screen (a private Xvfb of that size): it opens
// within the screen's work area, where the whole provider page can be reached.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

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

TEST(ProviderSignInWindowOnASmallScreen, OpensWithinTheWorkArea) {
    orvel::testing::ensure_private_display_of("800x600x24");
    ASSERT_TRUE(std::getenv("DISPLAY")) << "Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    LoopbackHttpServer provider;
    LoopbackResponse authorize = LoopbackResponse::text(200, "<!doctype html><title>authorize</title><button>Sign in</button>");
    authorize.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    provider.on("GET", "/authorize", authorize);

    ShellHost host;
    host.serve_asset = [](std::string_view) -> std::optional<ShellAsset> {
        return ShellAsset{"<!doctype html><title>ready</title>", "text/html"};
    };
    DesktopShell shell(host, DesktopShellOptions{.single_instance = false, .handle_signals = false,
                                                 .page_bridge = frontend_page_bridge()});
    nlohmann::json measured;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            ProviderSignInWindowOptions options;
            options.url = provider.base_url() + "/authorize";
            options.display_url = options.url;
            options.title = "Connect OpenAI to ORVEL OS";
            options.failure_page_delay = std::chrono::seconds(60);
            options.page_program = frontend_provider_sign_in_scripts();
            options.hooks.classify = [](const std::string&) { return ProviderSignInNavigation::allow; };
            options.hooks.store_callback = [](const std::string&) -> Status { return {}; };
            options.hooks.cancel_login = [] {};
            const auto read = [&] {
                return evaluate(shell, "provider-oauth",
                                "JSON.stringify(document.title === 'authorize' ? {screen: [screen.availWidth, "
                                "screen.availHeight], outer: [outerWidth, outerHeight], inner: [innerWidth, "
                                "innerHeight]} : null)");
            };
            // Whatever fails here, the loop still ends; the checks below say what was missing.
            if (shell.open_provider_sign_in_window(options) &&
                shell.pump_until_for_testing([&] { return read().starts_with("{"); }, orvel::testing::kPatience))
                measured = nlohmann::json::parse(read());
            shell.close_provider_sign_in_window(true);
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);

    ASSERT_TRUE(measured.is_object()) << measured.dump();
    // The screen is the one asked for, so the sizes below are measured against it.
    ASSERT_EQ(measured["screen"], nlohmann::json::parse("[800, 600]")) << measured.dump();
    const int width = measured["outer"][0], height = measured["outer"][1];
    EXPECT_LE(width, 800) << measured.dump();
    EXPECT_LE(height, 600) << measured.dump();
    // It still opens as large as the screen leaves it, up to its own size.
    EXPECT_GE(measured["inner"][0].get<int>(), 520) << measured.dump();
    EXPECT_GE(measured["inner"][1].get<int>(), 500) << measured.dump();
}

}  // namespace
}  // namespace orvel::platform
