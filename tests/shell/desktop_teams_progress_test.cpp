// The Teams board in the real desktop window, under a private Xvfb: a large progress event
// reaches it through the worker's own event stream, never parsed on the page's thread, and
// the stream is open to that page's token only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "context/frontend_assets.h"
#include "fixtures/private_x_server.h"
#include "shell/desktop_teams_progress.h"

namespace orvel::platform {
namespace {

using namespace teams_progress;

bool embeds_front_end() {
    return std::ranges::any_of(frontend_asset_bundle().entries(),
                               [](const AssetEntry& entry) { return entry.key.starts_with("/assets/"); });
}

TEST(DesktopTeamsProgress, ALargeEventReachesTheBoardThroughTheWorkerNotThePage) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    testing::ensure_private_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    // Eight teams of 200 snapshots: about 800 KB an event, well past what the page reads itself.
    constexpr int teams = 8, snapshots = 200;
    DesktopShell shell(host(teams, snapshots), DesktopShellOptions{.single_instance = false, .handle_signals = false,
                                                                   .page_bridge = frontend_page_bridge()});
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            ASSERT_TRUE(open_teams(shell, newest_shown(teams, 0))) << shown_outcome(shell);
            const int events = until_the_worker_reads(shell, teams, snapshots, 0);
            ASSERT_GT(events, 0) << "no event reached the board through the worker: " << ways_taken(shell).dump();
            const auto before = ways_taken(shell);
            // The next one goes on the worker's stream alone: the page parses nothing of it. It
            // gives the active team a new snapshot, so the board shows a new first outcome.
            const int next = (events / teams + 1) * teams;
            ASSERT_GE(progress_payload(teams, snapshots, next).size(), 500'000u);
            shell.emit(kEvent, progress_payload(teams, snapshots, next));
            EXPECT_TRUE(shell.pump_until_for_testing([&] { return shown_outcome(shell) == newest_shown(teams, next); }, testing::kPatience))
                << shown_outcome(shell);
            nlohmann::json after;
            shell.pump_until_for_testing([&] { return adopted(after = ways_taken(shell)) > adopted(before); }, testing::kPatience);
            EXPECT_EQ(after.value("worker", 0), before.value("worker", 0) + 1) << after.dump();
            EXPECT_EQ(after.value("parsed", 0), before.value("parsed", 0)) << after.dump();
            EXPECT_EQ(after.value("page", 0), before.value("page", 0)) << after.dump();

            // The stream's address, as the shell gives it to this page, and refused under another token.
            const auto address = evaluate(shell, "main",
                                          "window.__ORVEL_IPC__.invoke('shell:event-stream', {event: 'teams://delegation-progress'})"
                                          ".then((address) => window.__address = address); 'asked'");
            ASSERT_EQ(address, "asked");
            std::string given;
            shell.pump_until_for_testing([&] { return !(given = evaluate(shell, "main", "window.__address || ''")).empty(); }, testing::kPatience);
            EXPECT_TRUE(given.starts_with("orvel://localhost/__orvel/events?token=")) << given;
            EXPECT_NE(given.find("&only=teams%3A%2F%2Fdelegation-progress"), std::string::npos) << given;
            const auto forged = given.substr(0, given.find("token=") + 6) + std::string(32, '0') + given.substr(given.find('&'));
            evaluate(shell, "main",
                     "fetch('" + forged + "').then((r) => (window.__forged = 'status ' + r.status), (e) => (window.__forged = 'refused'));"
                     " fetch(location.origin + '/__orvel/events?only=x').then((r) => (window.__bare = 'status ' + r.status),"
                     " (e) => (window.__bare = 'refused')); 'sent'");
            std::string forged_answer, bare_answer;
            shell.pump_until_for_testing([&] {
                forged_answer = evaluate(shell, "main", "window.__forged || ''");
                bare_answer = evaluate(shell, "main", "window.__bare || ''");
                return !forged_answer.empty() && !bare_answer.empty();
            }, testing::kPatience);
            EXPECT_EQ(forged_answer, "refused");
            EXPECT_EQ(bare_answer, "refused");
            // Asked without an event, the shell says what it needs.
            evaluate(shell, "main", "window.__ORVEL_IPC__.invoke('shell:event-stream', {}).then((a) => (window.__empty = 'gave ' + a),"
                                    " (e) => (window.__empty = String(e))); 'asked'");
            std::string empty;
            shell.pump_until_for_testing([&] { return !(empty = evaluate(shell, "main", "window.__empty || ''")).empty(); }, testing::kPatience);
            EXPECT_EQ(empty, "shell:event-stream needs an event name");
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
}

}  // namespace
}  // namespace orvel::platform
