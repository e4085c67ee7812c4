/*
 * Runs the commands for adding, switching, removing, listing and claiming user profiles against a
 * real folder on disk. Each test owns a temporary app folder, usually seeds users/registry.json
 * through registry_of and save_profile_registry, runs a command, then reads the registry or the
 * folders back to see what was kept. Refusals are compared by their exact text, so a changed
 * message breaks a test. No state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fixtures/temp_folder.h"
#include "user_profiles/user_profile_commands.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that two snapshots differ even when a rewrite changes nothing but whitespace.
// A file that cannot be opened gives an empty string.
std::string registry_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Profiles keep the order of ids, which lets tests index them. The active id is not checked
// against the list.
ProfileRegistry registry_of(std::vector<std::string> ids, std::string active) {
    ProfileRegistry registry;
    registry.active_profile_id = std::move(active);
    for (auto& id : ids) registry.profiles.push_back(new_user_profile(id, "2026-01-01T00:00:00Z"));
    return registry;
}

// Nothing is seeded, so the first add has to create the registry with "default" in it as well as
// the new user. No account claims that user, so the second add hands it back.
TEST(ProfileCommands, AddReusesTheUnclaimedProfile) {
    testing::TempFolder temp;
    const auto app = temp.path();
    auto first = add_user_profile(app);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(first->profile_id, std::regex("^user-[0-9a-f]{16}$"))) << first->profile_id;
    auto second = add_user_profile(app);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->profile_id, first->profile_id);
    auto registry = load_profile_registry(app).value().value();
    ASSERT_EQ(registry.profiles.size(), 2u);
    EXPECT_EQ(registry.profiles[0].id, "default");
    EXPECT_EQ(registry.active_profile_id, first->profile_id);
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(app / "users"))
        if (entry.is_directory()) ++folders;
    // One folder for "default" and one for the added user; the second add made none.
    EXPECT_EQ(folders, 2u);
    EXPECT_EQ(user_profile_activation_json(*second),
              R"({"profileId":")" + first->profile_id + R"(","restartRequired":true})");
}

TEST(ProfileCommands, SwitchChecks) {
    testing::TempFolder temp;
    const auto app = temp.path();
    // No registry exists here either, so this answer shows that the form of the id is checked
    // before the registry is consulted.
    EXPECT_EQ(switch_user_profile(app, "a/b").error(), "user profile id is not canonical");
    EXPECT_EQ(switch_user_profile(app, "p1").error(), "There are no user workspaces on this computer yet.");
    // Neither refused switch may create the users folder as a side effect.
    EXPECT_FALSE(fs::exists(app / "users"));
    ASSERT_TRUE(save_profile_registry(app, registry_of({"p1", "p2"}, "p1")));
    EXPECT_EQ(switch_user_profile(app, "p3").error(), "That user is not on this computer.");
    ASSERT_TRUE(switch_user_profile(app, "p2"));
    EXPECT_TRUE(fs::is_directory(app / "users" / "p2"));
    auto registry = load_profile_registry(app).value().value();
    EXPECT_EQ(registry.active_profile_id, "p2");
    // The switch moves the active id but leaves the seeded time alone.
    EXPECT_EQ(registry.profiles[1].last_active_at, "2026-01-01T00:00:00Z");
    auto views = list_user_profiles(app).value();
    EXPECT_FALSE(views[0].is_active);
    EXPECT_TRUE(views[1].is_active);
}

// Most rows break more than one rule, and the expected text shows which check comes first: the
// confirmation word, the form of the id, the workspace in use, the last remaining user, then
// whether the user exists. The word is not trimmed, so " REMOVE" fails.
TEST(ProfileCommands, RemoveChecksInOrder) {
    struct Case {
        std::vector<std::string> ids;
        std::string active;
        std::optional<std::string> running;
        std::string remove;
        std::string confirm;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"p1", "p2"}, "p1", "p1", "a/b", "remove", "Type REMOVE exactly to take this user off this computer."},
        {{"p1", "p2"}, "p1", "p1", "p2", " REMOVE", "Type REMOVE exactly to take this user off this computer."},
        {{"p1", "p2"}, "p1", "p1", "a.b", "REMOVE", "user profile id is not canonical"},
        {{"p1"}, "p1", "p1", "p1", "REMOVE", "Switch to another user before removing this one."},
        {{"p1"}, "p1", "p1", "zz", "REMOVE", "This is the only user on this computer."},
        {{"p1", "p2"}, "p1", "p1", "zz", "REMOVE", "That user is not on this computer."},
        // After a switch the registry names p2, yet this process still works in p1's folder.
        {{"p1", "p2"}, "p2", "p1", "p1", "REMOVE", "Switch to another user before removing this one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove + " " + c.confirm);
        testing::TempFolder temp;
        ASSERT_TRUE(save_profile_registry(temp.path(), registry_of(c.ids, c.active)));
        // Gives p1 a workspace on disk, so the check after the refusal can notice a deletion.
        fs::create_directories(temp.path() / "users" / "p1" / "system");
        const auto before = registry_bytes(temp.path() / "users" / "registry.json");
        auto removed = remove_user_profile(temp.path(), c.remove, c.confirm, c.running);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), c.expected);
        EXPECT_EQ(registry_bytes(temp.path() / "users" / "registry.json"), before);
        EXPECT_TRUE(fs::exists(temp.path() / "users" / "p1" / "system"));
    }
    testing::TempFolder empty;
    EXPECT_EQ(remove_user_profile(empty.path(), "p1", "REMOVE", std::nullopt).error(),
              "There are no user workspaces on this computer yet.");
}

TEST(ProfileCommands, RemoveDeletesTheFolderAndAnswersAReceipt) {
    testing::TempFolder temp;
    const auto app = temp.path();
    auto registry = registry_of({"p1", "p2", "p3"}, "p1");
    registry.profiles[1].label = "Bo";
    ASSERT_TRUE(save_profile_registry(app, registry));
    fs::create_directories(app / "users" / "p2" / "system");
    auto removed = remove_user_profile(app, "p2", "REMOVE", "p1");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->directory_removed);
    EXPECT_FALSE(fs::exists(app / "users" / "p2"));
    EXPECT_TRUE(std::regex_match(removed->receipt_id, std::regex("^receipt\\.remove-user\\.[0-9a-f]{32}$")));
    EXPECT_EQ(removed->label, "Bo");
    auto left = load_profile_registry(app).value().value();
    ASSERT_EQ(left.profiles.size(), 2u);
    // The remaining profiles keep their order, so p3 moves from index 2 to index 1.
    EXPECT_EQ(left.profiles[1].id, "p3");
    // A folder deleted by hand.
    auto again = remove_user_profile(app, "p3", "REMOVE", "p1");
    ASSERT_TRUE(again);
    // The profile is still removed when there is no folder to delete, and the receipt says so.
    EXPECT_FALSE(again->directory_removed);
    const auto json = user_profile_removal_json(*again);
    EXPECT_TRUE(json.starts_with(R"({"receiptId":")")) << json;
    // The search stops at the opening quote of removedAt because its value comes from the real
    // clock.
    EXPECT_NE(json.find(R"(","profileId":"p3","label":null,"directoryRemoved":false,"removedAt":")"),
              std::string::npos)
        << json;
}

TEST(ProfileCommands, ListGoldenKeyOrder) {
    testing::TempFolder temp;
    auto views = list_user_profiles(temp.path());
    ASSERT_TRUE(views) << views.error();
    ASSERT_EQ(views->size(), 1u);
    // The real clock is used here, so the expected text borrows its time from the result. A new
    // profile has the same time in both fields.
    const auto& at = (*views)[0].profile.created_at;
    EXPECT_EQ(user_profile_views_json(*views),
              R"([{"id":"default","accountRef":null,"accountId":null,"label":null,"claimed":false,"isActive":true,"createdAt":")" +
                  at + R"(","lastActiveAt":")" + at + R"("}])");
}

// Both commands read, change and rewrite the same file, so a lost update would drop either the
// account or the second profile. The count stays at two over the 20 rounds because later adds
// reuse the unclaimed user.
TEST(ProfileCommands, RacingClaimAndAddBothSurvive) {
    testing::TempFolder temp;
    const auto app = temp.path();
    ASSERT_TRUE(save_profile_registry(app, registry_of({"default"}, "default")));
    for (int round = 0; round < 20; ++round) {
        std::thread claim([&] { ASSERT_TRUE(claim_user_profile_for_account(app, "default", 9, "Ann")); });
        std::thread add([&] { ASSERT_TRUE(add_user_profile(app)); });
        claim.join();
        add.join();
        auto registry = load_profile_registry(app).value().value();
        EXPECT_EQ(registry.profiles[0].account_id, 9);
        EXPECT_EQ(registry.profiles.size(), 2u);
    }
}

}  // namespace
}  // namespace orvel
