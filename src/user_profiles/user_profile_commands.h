#pragma once
// The Users screen's operations on the profile registry: list, add, switch and
// remove. None changes the workspace this process runs in; a new active profile
// opens at the next start.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "user_profiles/user_profile_registry.h"

namespace orvel {

struct UserProfileView {
    UserProfile profile;
    bool is_active = false;
};

struct UserProfileActivation {
    std::string profile_id;
};

struct UserProfileRemoval {
    std::string receipt_id;
    std::string profile_id;
    std::optional<std::string> label;
    bool directory_removed = false;
    std::string removed_at;
};

inline constexpr std::string_view kNoUserWorkspacesYet = "There are no user workspaces on this PC yet.";
inline constexpr std::string_view kUserNotOnThisPc = "That user is not on this PC.";
inline constexpr std::string_view kTypeRemoveExactly = "Type REMOVE exactly to take this user off this PC.";
inline constexpr std::string_view kSwitchBeforeRemoving = "Switch to another user before removing this one.";
inline constexpr std::string_view kOnlyUserOnThisPc = "This is the only user on this PC.";

Result<std::vector<UserProfileView>> list_user_profiles(const std::filesystem::path& app_data_dir,
                                                        const Clock& clock = system_clock());
// Reuses the first unclaimed profile other than "default" before making a new one.
Result<UserProfileActivation> add_user_profile(const std::filesystem::path& app_data_dir,
                                               const Clock& clock = system_clock());
Result<UserProfileActivation> switch_user_profile(const std::filesystem::path& app_data_dir,
                                                  const std::string& profile_id);
// `running_profile_id` is the profile this process works in: its folder is in
// use until the restart, so it is refused like the registry's active one.
Result<UserProfileRemoval> remove_user_profile(const std::filesystem::path& app_data_dir,
                                               const std::string& profile_id, const std::string& confirm,
                                               const std::optional<std::string>& running_profile_id,
                                               const Clock& clock = system_clock());

// The records as the front end reads them, keys in their written order.
std::string user_profile_views_json(const std::vector<UserProfileView>& views);
std::string user_profile_activation_json(const UserProfileActivation& activation);
std::string user_profile_removal_json(const UserProfileRemoval& removal);

}  // namespace orvel
