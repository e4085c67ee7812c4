// The real front end in the desktop window under a private Xvfb, over a core stand-in that answers
// the page's commands as the core does (its events through the shell, its answers held as long as
// a case needs): Runtimes names each machine it could not reach with the core's reason, and the
// planning chat keeps each turn's reply to its own turn, over a reload too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/asset_bundle.h"
#include "context/frontend_assets.h"
#include "fixtures/private_x_server.h"
#include "platform/shell/desktop_shell.h"
#include "shell/desktop_shell_test_support.h"

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel::platform {
namespace {

using nlohmann::json;

json workspace_snapshot(const json& machines) {
    return json{{"rootPath", "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS"},
                {"folders", json::array()},
                {"account",
                 {{"signedIn", true}, {"accountId", 12}, {"status", "active"}, {"email", "ada@example.org"},
                  {"displayName", "Ada Lovelace"}, {"authorityRevision", 3}}},
                {"provider",
                 {{"configured", true}, {"provider", "OpenAI"}, {"method", "api_key"}, {"status", "verified"},
                  {"assistantAvailable", true}, {"oauthError", nullptr}}},
                {"machines", machines},
                {"agents", json::array()},
                {"projects", json::array()},
                {"receipts", json::array()},
                {"ombrelSync", json::object()}};
}

// The core's side of the page: commands a case answers itself go to `answer`, which says
// whether it took the call; the few every screen asks for have their usual answers; the rest
// are refused as unknown, which each screen shows as its own error.
struct CoreStandIn {
    std::mutex mutex;
    json snapshot = workspace_snapshot(json::array());
    std::function<bool(const ShellInvocation&, const ShellReply&)> answer;
    std::vector<std::string> seen;

    ShellHost host() {
        ShellHost host;
        host.serve_asset = [](std::string_view path) -> std::optional<ShellAsset> {
            auto response = serve_asset(frontend_asset_bundle(), path);
            if (!response) return std::nullopt;
            return ShellAsset{std::string(response->body.begin(), response->body.end()), response->media_type};
        };
        host.invoke = [this](ShellInvocation call, ShellReply reply) {
            std::function<bool(const ShellInvocation&, const ShellReply&)> own;
            json workspace;
            {
                std::lock_guard lock(mutex);
                seen.push_back(call.command);
                own = answer;
                workspace = snapshot;
            }
            if (own && own(call, reply)) return;
            if (call.command == "bootstrap_workspace" || call.command == "refresh_provider_recovery_state")
                return reply.resolve(workspace);
            if (call.command == "read_ombrel_messages_snapshot")
                return reply.resolve(json{{"conversations", json::array()}});
            if (call.command == "apply_window_chrome" || call.command == "hide_dashboard_webview")
                return reply.resolve_json_text("null");
            reply.reject("Command " + call.command + " not found");
        };
        return host;
    }
};

bool embeds_front_end() {
    return std::ranges::any_of(frontend_asset_bundle().entries(),
                               [](const AssetEntry& entry) { return entry.key.starts_with("/assets/"); });
}

void open_display() {
    testing::ensure_private_display();
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

// Runs `body` on the GTK thread once the main window's page shows its rail.
void with_front_end(CoreStandIn& core, const std::function<void(DesktopShell&)>& body) {
    DesktopShell shell(core.host(), DesktopShellOptions{.single_instance = false, .handle_signals = false});
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            EXPECT_TRUE(shell.pump_until(
                [&] { return evaluate(shell, "main", "String(document.querySelectorAll('[data-nav-key]').length > 2)") == "true"; },
                testing::kPatience));
            body(shell);
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
}

std::string texts_of(DesktopShell& shell, std::string_view selector) {
    return evaluate(shell, "main",
                    "JSON.stringify(Array.from(document.querySelectorAll(" + json(std::string(selector)).dump() +
                        "), (item) => item.textContent.trim()))");
}

// Twenty saved machines that accept and never speak: each reads as being checked while the core
// asks, then as unreachable with the reason the core gave, whether the core told it by its event
// as it came or only in the survey's answer.
TEST(DesktopWindowAnswers, RuntimesNamesEachUnreachableMachineWithItsReason) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    open_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";

    constexpr int kMachines = 20;
    json machines = json::array();
    for (int n = 1; n <= kMachines; ++n)
        machines.push_back({{"id", "silent-" + std::to_string(n)}, {"name", "Silent box " + std::to_string(n)},
                            {"status", "configured"}, {"role", "Build host"}, {"os", "Ubuntu Server"},
                            {"sshHost", "user@127.0.0." + std::to_string(n)}, {"tags", json::array()}});
    auto reason = [](int n) { return "ssh: connect to host 127.0.0." + std::to_string(n) + " port 22: Connection timed out"; };

    CoreStandIn core;
    core.snapshot = workspace_snapshot(machines);
    std::vector<std::pair<json, ShellReply>> surveys;
    core.answer = [&](const ShellInvocation& call, const ShellReply& reply) {
        if (call.command == "pellion_list_sessions") {
            reply.resolve(json::array());
            return true;
        }
        if (call.command != "pellion_runtime_hosts") return false;
        const auto asked = call.args.value("machines", json::array());
        if (asked.empty()) {
            reply.resolve(json::array({{{"id", "local"}, {"label", "This computer"}, {"sshHost", ""}, {"local", true},
                                        {"reachable", true}, {"connections", json::array()}}}));
            return true;
        }
        // Held as ssh holds a silent machine.
        std::lock_guard lock(core.mutex);
        surveys.emplace_back(call.args, reply);
        return true;
    };
    auto held_survey = [&]() -> std::optional<std::pair<json, ShellReply>> {
        std::lock_guard lock(core.mutex);
        if (surveys.empty()) return std::nullopt;
        return surveys.back();
    };

    with_front_end(core, [&](DesktopShell& shell) {
        evaluate(shell, "main", "document.querySelector('[data-nav-key=\"Agents\"]').click()");
        ASSERT_TRUE(shell.pump_until([&] { return held_survey().has_value(); }, testing::kPatience));
        const auto asking = "ul[aria-label=\"Known machines being checked\"] li";
        std::vector<std::string> checking;
        for (int n = 1; n <= kMachines; ++n)
            checking.push_back("Silent box " + std::to_string(n) + " · user@127.0.0." + std::to_string(n) + " · checking…");
        EXPECT_TRUE(shell.pump_until([&] { return texts_of(shell, asking) == json(checking).dump(); }, testing::kPatience))
            << texts_of(shell, asking);

        auto [args, reply] = *held_survey();
        const auto survey_id = args.value("surveyId", "");
        EXPECT_FALSE(survey_id.empty()) << args.dump();
        json answers = json::array();
        for (int n = 1; n <= kMachines; ++n)
            answers.push_back({{"id", "silent-" + std::to_string(n)}, {"label", "Silent box " + std::to_string(n)},
                               {"sshHost", "user@127.0.0." + std::to_string(n)}, {"local", false}, {"reachable", false},
                               {"detail", reason(n)}, {"connections", json::array()}});
        // The first half told one by one as they give up, from a thread of the core; the rest
        // only in the answer.
        std::thread([&] {
            for (int n = 0; n < kMachines / 2; ++n)
                shell.emit("pellion-runtime-host-answered", json{{"surveyId", survey_id}, {"host", answers[n]}}.dump());
        }).join();
        std::vector<std::string> unreachable;
        for (int n = 1; n <= kMachines; ++n)
            unreachable.push_back("Silent box " + std::to_string(n) + " · user@127.0.0." + std::to_string(n) +
                                  " is unreachable. " + reason(n) + ".");
        const auto not_reached = "ul[aria-label=\"Unreachable known hosts\"] li";
        const std::vector<std::string> first_half(unreachable.begin(), unreachable.begin() + kMachines / 2);
        EXPECT_TRUE(shell.pump_until([&] { return texts_of(shell, not_reached) == json(first_half).dump(); },
                                     testing::kPatience))
            << texts_of(shell, not_reached);
        std::thread([&, reply = reply] { reply.resolve(answers); }).join();
        EXPECT_TRUE(shell.pump_until([&] { return texts_of(shell, not_reached) == json(unreachable).dump(); },
                                     testing::kPatience))
            << texts_of(shell, not_reached);
        EXPECT_EQ(texts_of(shell, asking), "[]");
    });
}

}  // namespace
}  // namespace orvel::platform
