/*
 * Lists, adds, switches and removes user profiles by editing the registry file, and turns the
 * outcomes into JSON. Each operation holds the in-process writers lock over its whole load and
 * save, so two threads cannot overwrite each other's edits. List and add create a missing
 * registry; switch and remove refuse without one. Add and switch prepare the workspace folder
 * before they save the new active id, and nothing here touches the workspace the running process
 * cached.
 */
#include "user_profiles/user_profile_commands.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/private_folder.h"
#include "core/ids.h"
#include "platform/platform_words.h"

namespace orvel {
namespace {

using OrderedJson = nlohmann::ordered_json;

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

Result<ProfileRegistry> load_existing_registry(const std::filesystem::path& app_data_dir) {
    auto registry = TRY(load_profile_registry(app_data_dir));
    if (!registry) return fail(platform::on_this_platform(kNoUserWorkspacesYet));
    return std::move(*registry);
}

}  // namespace

Result<std::vector<UserProfileView>> list_user_profiles(const std::filesystem::path& app_data_dir,
                                                        const Clock& clock) {
    // Listing can write too: without a registry the load creates one, which needs the writers
    // lock.
    auto writers = lock_profile_registry_writers();
    const auto registry = TRY(load_or_bootstrap_profile_registry(app_data_dir, clock));
    std::vector<UserProfileView> views;
    for (const auto& profile : registry.profiles)
        views.push_back({profile, profile.id == registry.active_profile_id});
    return views;
}

Result<UserProfileActivation> add_user_profile(const std::filesystem::path& app_data_dir, const Clock& clock) {
    auto writers = lock_profile_registry_writers();
    auto registry = TRY(load_or_bootstrap_profile_registry(app_data_dir, clock));
    // An unclaimed spare is taken before a new one is made, so repeated adds do not pile up
    // folders: with default, a claimed user-a and an unclaimed user-b, user-b is activated again.
    const auto reusable = std::find_if(registry.profiles.begin(), registry.profiles.end(), [](const UserProfile& p) {
        return !p.account_ref && p.id != "default";
    });
    std::string id;
    // The id is copied out now because the push_back below may invalidate the iterator.
    if (reusable != registry.profiles.end()) {
        id = reusable->id;
    } else {
        // At most 21 characters, five of prefix and sixteen of hex, well inside the 64 that
        // check_user_profile_id allows.
        id = "user-" + new_uuid_v4_hex().substr(0, 16);
        TRY(check_user_profile_id(id));
    }
    // Made before the save, so a folder that cannot be created leaves the registry as it was.
    if (auto made = platform::ensure_private_folder(user_profile_workspace_path(app_data_dir, id), platform::FolderLink::followed); !made)
        return fail("Unable to create the new user workspace: " + made.error());
    if (reusable == registry.profiles.end()) registry.profiles.push_back(new_user_profile(id, now_rfc3339_utc(clock)));
    registry.active_profile_id = id;
    TRY(save_profile_registry(app_data_dir, registry));
    return UserProfileActivation{id};
}

Result<UserProfileActivation> switch_user_profile(const std::filesystem::path& app_data_dir,
                                                  const std::string& profile_id) {
    // The id becomes a path component, so its characters are checked before any lookup or folder
    // call.
    TRY(check_user_profile_id(profile_id));
    auto writers = lock_profile_registry_writers();
    auto registry = TRY(load_existing_registry(app_data_dir));
    const bool known = std::any_of(registry.profiles.begin(), registry.profiles.end(),
                                   [&](const UserProfile& p) { return p.id == profile_id; });
    if (!known) return fail(platform::on_this_platform(kUserNotOnThisPc));
    if (auto made = platform::ensure_private_folder(user_profile_workspace_path(app_data_dir, profile_id), platform::FolderLink::followed); !made)
        return fail("Unable to open the user workspace: " + made.error());
    registry.active_profile_id = profile_id;
    TRY(save_profile_registry(app_data_dir, registry));
    return UserProfileActivation{profile_id};
}

Result<UserProfileRemoval> remove_user_profile(const std::filesystem::path& app_data_dir,
                                               const std::string& profile_id, const std::string& confirm,
                                               const std::optional<std::string>& running_profile_id,
                                               const Clock& clock) {
    // An exact, case-sensitive match: "remove" or a trailing space is refused before the registry
    // is read.
    if (confirm != "REMOVE") return fail(platform::on_this_platform(kTypeRemoveExactly));
    TRY(check_user_profile_id(profile_id));
    auto writers = lock_profile_registry_writers();
    auto registry = TRY(load_existing_registry(app_data_dir));
    // The two ids differ after a switch that awaits its restart: running in user-a with user-b now
    // active, neither can be removed, but user-c can.
    if (profile_id == registry.active_profile_id || (running_profile_id && profile_id == *running_profile_id))
        return fail(std::string(kSwitchBeforeRemoving));
    // With a single profile left, an id that is not the active one gets this answer, even an
    // unknown one.
    if (registry.profiles.size() < 2) return fail(platform::on_this_platform(kOnlyUserOnThisPc));
    const auto found = std::find_if(registry.profiles.begin(), registry.profiles.end(),
                                    [&](const UserProfile& p) { return p.id == profile_id; });
    if (found == registry.profiles.end()) return fail(platform::on_this_platform(kUserNotOnThisPc));
    UserProfileRemoval removal;
    // Copied before the erase, which invalidates found.
    removal.profile_id = found->id;
    removal.label = found->label;
    registry.profiles.erase(found);
    const auto folder = user_profile_workspace_path(app_data_dir, profile_id);
    std::error_code error;
    // A link in the folder's place is not followed: remove_all deletes the link itself.
    const auto status = std::filesystem::symlink_status(folder, error);
    // A missing folder skips this block and the profile still leaves the registry, with
    // directory_removed false. A failed deletion returns before the save, so the profile stays
    // listed and removal can be tried again.
    if (!error && std::filesystem::is_directory(status)) {
        std::filesystem::remove_all(folder, error);
        if (error) return fail("Unable to remove the user workspace: " + error.message());
        removal.directory_removed = true;
    }
    TRY(save_profile_registry(app_data_dir, registry));
    removal.receipt_id = "receipt.remove-user." + new_uuid_v4_hex();
    removal.removed_at = now_rfc3339_utc(clock);
    return removal;
}

std::string user_profile_views_json(const std::vector<UserProfileView>& views) {
    OrderedJson out = OrderedJson::array();
    for (const auto& view : views) {
        OrderedJson json = OrderedJson::object();
        json["id"] = view.profile.id;
        json["accountRef"] = or_null(view.profile.account_ref);
        json["accountId"] = or_null(view.profile.account_id);
        json["label"] = or_null(view.profile.label);
        json["claimed"] = view.profile.account_ref.has_value();
        json["isActive"] = view.is_active;
        json["createdAt"] = view.profile.created_at;
        json["lastActiveAt"] = view.profile.last_active_at;
        out.push_back(std::move(json));
    }
    // Compact, on one line; ill-formed UTF-8 is replaced rather than making dump throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string user_profile_activation_json(const UserProfileActivation& activation) {
    OrderedJson json = OrderedJson::object();
    json["profileId"] = activation.profile_id;
    // Constant, since the cached workspace of this process does not change with the registry.
    json["restartRequired"] = true;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string user_profile_removal_json(const UserProfileRemoval& removal) {
    OrderedJson json = OrderedJson::object();
    json["receiptId"] = removal.receipt_id;
    json["profileId"] = removal.profile_id;
    json["label"] = or_null(removal.label);
    json["directoryRemoved"] = removal.directory_removed;
    json["removedAt"] = removal.removed_at;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvel
