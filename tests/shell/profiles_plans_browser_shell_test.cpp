// User profiles, plans and start fresh's confirmation through the orvel-os executable in its browser shell,
// signed in against the fake account service under a keyring of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel {
namespace {

// Runs the built executable and compares the JSON it answers with, so a check covers the whole way
// from a command's name and arguments to its reply. The fixture prepares folders, account and
// environment; each of its tests then starts an app of its own, waits until it is ready, sends
// commands whose later replies depend on the earlier ones, and ends by expecting 0 from stop().
// The last test passes the rerun macro a filter that spells out the fixture's name, so the two
// must be renamed together.
constexpr std::string_view kHandle = "plans@example.test";
constexpr std::string_view kPassword = "pw plans-shell 4Rt";

class ProfilesAndPlansThroughTheApp : public ::testing::Test {
protected:
    // All of this has to be in place before a test body builds its app, because the environment is
    // handed over in the app's constructor. The account uses the same two constants as the later
    // sign-in, so they cannot drift apart.
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({62, std::string(kHandle), std::string(kPassword), "plans"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    testing::TempFolder root_{"plans-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(ProfilesAndPlansThroughTheApp, AddingAProfileTwiceAnswersOneProfile) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    // Port 0 counts as a failed start; the app's standard error is printed to tell why.
    ASSERT_NE(port, 0) << app.standard_error();
    const auto first = app.call({{"cmd", "add_user_profile"}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"]["restartRequired"], true);
    const auto second = app.call({{"cmd", "add_user_profile"}});
    // The second add must answer with the id the first one gave, not with a new one.
    EXPECT_EQ(second["value"]["profileId"], first["value"]["profileId"]) << second.dump();
    const auto listed = app.call({{"cmd", "list_user_profiles"}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    // Two adds leave two entries, not three, and the added profile is the second and already the
    // active one.
    ASSERT_EQ(listed["value"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["value"][1]["id"], first["value"]["profileId"]);
    EXPECT_EQ(listed["value"][1]["isActive"], true);
    // The confirmation is case-sensitive: "remove" is refused where "REMOVE" is wanted, and the
    // error speaks of the word, not of the profile id.
    const auto refused = app.call({{"cmd", "remove_user_profile"},
                                   {"args", {{"input", {{"profileId", "default"}, {"confirm", "remove"}}}}}});
    EXPECT_EQ(refused["error"], "Type REMOVE exactly to take this user off this computer.") << refused.dump();
    const auto not_reset = app.call({{"cmd", "start_fresh_app"}, {"args", {{"input", {{"confirm", "reset"}}}}}});
    EXPECT_EQ(not_reset["error"], "Type RESET exactly to start fresh.") << not_reset.dump();
    // The refused reset must stop before it touches the disk, so no backups folder may appear.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "workspace" / "backups"));
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST_F(ProfilesAndPlansThroughTheApp, ASavedPlanIsListed) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    // The spaces around the title and the zero times are there to be changed by saving: " Ship it
    // " comes back as "Ship it", and createdAt 0 as a positive time.
    const nlohmann::json plan = {{"id", "123e4567-e89b-12d3-a456-426614174000"},
                                 {"title", " Ship it "},
                                 {"body", "Steps"},
                                 {"sourceKind", "pellion-chat"},
                                 {"sourceId", "conversation-1"},
                                 {"attachments", nlohmann::json::array()},
                                 {"status", "ready"},
                                 {"createdAt", 0},
                                 {"updatedAt", 0},
                                 {"pickedUpBy", nullptr},
                                 {"pickedUpAt", nullptr}};
    // The same plan is sent before and after signing in, so the account is the only difference
    // between the refusal and the success.
    const auto denied = app.call({{"cmd", "plans_save"}, {"args", {{"plan", plan}}}});
    EXPECT_EQ(denied["error"],
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations")
        << denied.dump();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
    const auto saved = app.call({{"cmd", "plans_save"}, {"args", {{"plan", plan}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["value"]["title"], "Ship it");
    EXPECT_GT(saved["value"]["createdAt"].get<std::int64_t>(), 0);
    const auto listed = app.call({{"cmd", "plans_list"}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    // One entry also shows that the denied save stored nothing.
    ASSERT_EQ(listed["value"].size(), 1u);
    EXPECT_EQ(listed["value"][0], saved["value"]);
    const auto picked = app.call({{"cmd", "plans_mark_picked_up"},
                                  {"args", {{"planId", plan["id"]}, {"codingSessionId", "session-1"}}}});
    EXPECT_EQ(picked["value"]["status"], "picked_up") << picked.dump();
    // An absent key and a null value are told apart: the first is reported as missing, the null
    // plan below as a wrong type.
    const auto missing = app.call({{"cmd", "plans_get"}});
    EXPECT_EQ(missing["error"],
              "invalid args `planId` for command `plans_get`: command plans_get missing required key planId");
    const auto null_plan = app.call({{"cmd", "plans_save"}, {"args", {{"plan", nullptr}}}});
    EXPECT_EQ(null_plan["error"], "invalid args `plan` for command `plans_save`: invalid type: null, expected struct Plan")
        << null_plan.dump();
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// A plain TEST, so it does not go through the fixture's SetUp and its keyring check.
TEST(ProfilesAndPlansBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("ProfilesAndPlansThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel
