// Overwatch and the native lanes through the orvel-os executable in its browser
// shell, signed in against the fake account service under a keyring of the
// test's own: a work event appended and read back through the IPC as the front
// end does it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel {
namespace {

constexpr std::string_view kHandle = "overwatch@example.test";
constexpr std::string_view kPassword = "pw overwatch-shell 7Qe";

class OverwatchThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({58, std::string(kHandle), std::string(kPassword), "overwatch"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    testing::TempFolder root_{"overwatch-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(OverwatchThroughTheApp, AnAppendedEventIsFoldedIntoTheWorkSnapshot) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    const auto denied = app.call({{"cmd", "read_overwatch_work_snapshot"}, {"args", {{"workId", "work.shell"}}}});
    EXPECT_EQ(denied["error"],
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations")
        << denied.dump();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();

    const nlohmann::json request = {
        {"workId", " work.shell "},
        {"idempotencyKey", "shell.key.1"},
        {"actorId", "shell-agent"},
        {"event", {{"type", "terminal_reported"}, {"outcome", "succeeded"}, {"summary", "Shipped"}, {"proof", nlohmann::json::object()}}}};
    const auto appended =
        app.call({{"cmd", "append_overwatch_work_event"}, {"args", {{"request", request}}}});
    ASSERT_EQ(appended["ok"], true) << appended.dump();
    EXPECT_EQ(appended["value"]["inserted"], true);
    EXPECT_EQ(appended["value"]["event"]["ownerAccountRef"], "account.58");
    EXPECT_EQ(appended["value"]["event"]["terminalReceipt"]["proofHash"], "7b7d");
    const auto again = app.call({{"cmd", "append_overwatch_work_event"}, {"args", {{"request", request}}}});
    EXPECT_EQ(again["value"]["inserted"], false) << again.dump();

    const auto snapshot = app.call({{"cmd", "read_overwatch_work_snapshot"}, {"args", {{"workId", "work.shell"}}}});
    ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
    EXPECT_EQ(snapshot["value"]["lifecycle"], "succeeded");
    EXPECT_EQ(snapshot["value"]["evidence"], "claimed");
    EXPECT_EQ(snapshot["value"]["lastLocalSequence"], 1);
    EXPECT_EQ(snapshot["value"]["lastEventId"], appended["value"]["event"]["eventId"]);
    EXPECT_EQ(snapshot["value"]["terminalReceipt"], appended["value"]["event"]["terminalReceipt"]);

    const auto prompt =
        app.call({{"cmd", "read_overwatch_observation_prompt"}, {"args", {{"workId", "work.shell"}}}});
    ASSERT_EQ(prompt["ok"], true) << prompt.dump();
    EXPECT_NE(prompt["value"].get<std::string>().find("- lifecycle: Succeeded\n- evidence: Claimed\n"),
              std::string::npos);
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST_F(OverwatchThroughTheApp, ALaneSavedThroughTheIpcIsReadBackInTheSnapshot) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();

    const auto fresh = app.call({{"cmd", "read_native_lanes_snapshot"}});
    ASSERT_EQ(fresh["ok"], true) << fresh.dump();
    EXPECT_EQ(fresh["value"]["overwatch"]["settings"]["providerId"], "inherit");
    EXPECT_EQ(fresh["value"]["overwatch"]["inheritQuarn"], true);

    const auto saved = app.call({{"cmd", "update_native_lane_settings"},
                                 {"args", {{"input", {{"lane", "overwatch"}, {"providerId", " xai "}, {"modelId", " grok-4 "}}}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["value"]["lane"], "overwatch");
    EXPECT_EQ(saved["value"]["settings"]["providerId"], "grok");
    EXPECT_EQ(saved["value"]["readiness"], "not_connected");

    const auto lanes = app.call({{"cmd", "read_native_lanes_snapshot"}});
    ASSERT_EQ(lanes["ok"], true) << lanes.dump();
    EXPECT_EQ(lanes["value"]["overwatch"]["settings"], saved["value"]["settings"]);
    EXPECT_EQ(lanes["value"]["overwatch"]["inheritQuarn"], false);
    EXPECT_EQ(lanes["value"]["node"]["settings"]["providerId"], "inherit");

    // A lane that is not ready refuses an observation before any provider call.
    const auto observed = app.call({{"cmd", "run_overwatch_observation"}, {"args", {{"workId", "work.shell"}}}});
    EXPECT_EQ(observed["error"], "Overwatch has no connected execution provider. Open Settings and connect one.")
        << observed.dump();

    const auto refused = app.call({{"cmd", "update_native_lane_settings"},
                                   {"args", {{"input", {{"lane", "node"}, {"providerId", "anthropic"}, {"modelId", "m"}}}}}});
    EXPECT_EQ(refused["error"],
              "anthropic is not an execution provider for ORVEL Node or Overwatch. Choose inherit, OpenAI, "
              "OpenRouter, or Grok / xAI.")
        << refused.dump();
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST(OverwatchBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("OverwatchThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel
