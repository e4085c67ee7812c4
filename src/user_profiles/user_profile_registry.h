#pragma once
// The user-profile registry, users/registry.json under the application data folder:
// which local profiles exist, which one the next start opens and which account
// claimed each.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "core/time.h"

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

inline constexpr std::string_view kUserProfileIdNotCanonical = "user profile id is not canonical";
inline constexpr std::string_view kUserProfileClaimRequiresPositiveId =
    "user profile claim requires a positive account id";
inline constexpr std::string_view kAccountHasAnotherProfile =
    "This Vaskerune account already has a workspace on this PC. Open it from Users.";

// 1 to 64 ASCII letters, digits or "-": the id names a folder under users/.
Status check_user_profile_id(std::string_view id);
std::filesystem::path user_profile_workspace_path(const std::filesystem::path& app_data_dir, std::string_view id);
UserProfile new_user_profile(std::string id, std::string at);

// Every writer of the registry (the start-up resolution, the profile commands and
// the claim) holds this around its load, change and save, so no change is lost
// to another writer and the one staging file is never shared.
std::unique_lock<std::mutex> lock_profile_registry_writers();

// Nothing when there is no registry file.
Result<std::optional<ProfileRegistry>> load_profile_registry(const std::filesystem::path& app_data_dir);
// Staged in registry.json.tmp, flushed, renamed over registry.json and the users
// folder flushed, so a power loss leaves the old registry or the new one.
Status save_profile_registry(const std::filesystem::path& app_data_dir, const ProfileRegistry& registry);

// How the first start moves an entry of an older install; the system's rename
// unless a test fails one on purpose.
using MoveInstallEntry =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_install_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// The first registry: profile "default", adopting an older single workspace that
// lives directly in the application data folder (its entries move into
// users/default; every move is undone when one fails). The caller holds the
// writers' lock.
Result<ProfileRegistry> bootstrap_profile_registry(const std::filesystem::path& app_data_dir, const Clock& clock,
                                                   const MoveInstallEntry& move = rename_install_entry);
// The registry as it is, or the first one when there is none yet. The caller
// holds the writers' lock.
Result<ProfileRegistry> load_or_bootstrap_profile_registry(const std::filesystem::path& app_data_dir,
                                                           const Clock& clock);

// The first profile claimed by that account, or nothing.
Result<std::optional<UserProfile>> find_user_profile_for_account(const std::filesystem::path& app_data_dir,
                                                                 std::int64_t account_id);
// Records the account on that profile; a missing registry or profile is left alone.
Status claim_user_profile_for_account(const std::filesystem::path& app_data_dir, const std::string& profile_id,
                                      std::int64_t account_id, const std::optional<std::string>& label,
                                      const Clock& clock = system_clock());

}  // namespace orvel
