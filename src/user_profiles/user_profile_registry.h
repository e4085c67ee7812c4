#pragma once
// The user-profile registry, users/registry.json under the application data folder:
// which local profiles exist and which account claimed each. Only the lookups and the
// account claim of the sign-in are here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel {

struct UserProfile {
    std::string id;
    std::optional<std::string> account_ref;
    std::optional<std::int64_t> account_id;
    std::optional<std::string> label;
    std::string created_at;
    std::string last_active_at;
    bool operator==(const UserProfile&) const = default;
};

struct ProfileRegistry {
    std::int64_t schema_version = 1;
    std::string active_profile_id;
    std::vector<UserProfile> profiles;
    bool operator==(const ProfileRegistry&) const = default;
};

inline constexpr std::string_view kUserProfileClaimRequiresPositiveId =
    "user profile claim requires a positive account id";
inline constexpr std::string_view kAccountHasAnotherProfile =
    "This Vaskerune account already has a workspace on this PC. Open it from Users.";

// Nothing when there is no registry file.
Result<std::optional<ProfileRegistry>> load_profile_registry(const std::filesystem::path& app_data_dir);
// Staged in registry.json.tmp and renamed over registry.json.
Status save_profile_registry(const std::filesystem::path& app_data_dir, const ProfileRegistry& registry);

// The first profile claimed by that account, or nothing.
Result<std::optional<UserProfile>> find_user_profile_for_account(const std::filesystem::path& app_data_dir,
                                                                 std::int64_t account_id);
// Records the account on that profile; a missing registry or profile is left alone.
Status claim_user_profile_for_account(const std::filesystem::path& app_data_dir, const std::string& profile_id,
                                      std::int64_t account_id, const std::optional<std::string>& label);

}  // namespace orvel
