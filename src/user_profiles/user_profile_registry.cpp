#include "user_profiles/user_profile_registry.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"

namespace orvel {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Registry writers outside start-up are kept apart by one lock around load, change, save.
std::mutex& registry_write_lock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path registry_path(const std::filesystem::path& app_data_dir) {
    return app_data_dir / "users" / "registry.json";
}

Status check_user_profile_id(std::string_view id) {
    bool canonical = !id.empty() && id.size() <= 64 && id != "." && id != "..";
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            canonical = false;
    if (!canonical) return fail("user profile id is not canonical");
    return {};
}

template <class T>
std::optional<T> optional_member(const nlohmann::json& object, const char* key) {
    if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
    return object.at(key).get<T>();
}

UserProfile profile_from_json(const nlohmann::json& value) {
    if (!value.is_object()) throw std::invalid_argument("a profile is not an object");
    UserProfile profile;
    profile.id = value.at("id").get<std::string>();
    profile.account_ref = optional_member<std::string>(value, "accountRef");
    profile.account_id = optional_member<std::int64_t>(value, "accountId");
    profile.label = optional_member<std::string>(value, "label");
    profile.created_at = value.at("createdAt").get<std::string>();
    profile.last_active_at = value.at("lastActiveAt").get<std::string>();
    return profile;
}

ProfileRegistry registry_from_json(const nlohmann::json& value) {
    ProfileRegistry registry;
    const bool is_array = value.is_array();
    if (!is_array && !value.is_object()) throw std::invalid_argument("the registry is not an object");
    if (is_array && value.size() != 3) throw std::invalid_argument("the registry array needs three values");
    registry.schema_version = (is_array ? value.at(0) : value.at("schemaVersion")).get<std::int64_t>();
    registry.active_profile_id = (is_array ? value.at(1) : value.at("activeProfileId")).get<std::string>();
    const auto& profiles = is_array ? value.at(2) : value.at("profiles");
    if (!profiles.is_array()) throw std::invalid_argument("profiles is not an array");
    for (const auto& profile : profiles) registry.profiles.push_back(profile_from_json(profile));
    return registry;
}

OrderedJson registry_to_json(const ProfileRegistry& registry) {
    auto optional = [](const auto& value) -> OrderedJson {
        if (!value) return nullptr;
        return *value;
    };
    OrderedJson profiles = OrderedJson::array();
    for (const auto& profile : registry.profiles) {
        OrderedJson json = OrderedJson::object();
        json["id"] = profile.id;
        json["accountRef"] = optional(profile.account_ref);
        json["accountId"] = optional(profile.account_id);
        json["label"] = optional(profile.label);
        json["createdAt"] = profile.created_at;
        json["lastActiveAt"] = profile.last_active_at;
        profiles.push_back(std::move(json));
    }
    OrderedJson json = OrderedJson::object();
    json["schemaVersion"] = registry.schema_version;
    json["activeProfileId"] = registry.active_profile_id;
    json["profiles"] = std::move(profiles);
    return json;
}

}  // namespace

Result<std::optional<ProfileRegistry>> load_profile_registry(const std::filesystem::path& app_data_dir) {
    const auto path = registry_path(app_data_dir);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::optional<ProfileRegistry>();
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    if (!file.good() && !file.eof()) return fail("Unable to read the user profile registry: read failed");
    ProfileRegistry registry;
    try {
        registry = registry_from_json(nlohmann::json::parse(text.str()));
    } catch (const std::exception& parse_error) {
        return fail(std::string("Unable to parse the user profile registry: ") + parse_error.what());
    }
    for (const auto& profile : registry.profiles) TRY(check_user_profile_id(profile.id));
    TRY(check_user_profile_id(registry.active_profile_id));
    return std::optional<ProfileRegistry>(std::move(registry));
}

Status save_profile_registry(const std::filesystem::path& app_data_dir, const ProfileRegistry& registry) {
    const auto users = app_data_dir / "users";
    std::error_code error;
    std::filesystem::create_directories(users, error);
    if (error) return fail("Unable to create the users folder: " + error.message());
    std::string bytes;
    try {
        bytes = registry_to_json(registry).dump(2) + "\n";
    } catch (const std::exception& encode_error) {
        return fail(std::string("Unable to encode the user profile registry: ") + encode_error.what());
    }
    const auto staging = users / "registry.json.tmp";
    {
        std::ofstream file(staging, std::ios::binary | std::ios::trunc);
        file << bytes;
        file.flush();
        if (!file) return fail("Unable to stage the user profile registry: write failed");
    }
    std::filesystem::rename(staging, registry_path(app_data_dir), error);
    if (error) return fail("Unable to commit the user profile registry: " + error.message());
    return {};
}

Result<std::optional<UserProfile>> find_user_profile_for_account(const std::filesystem::path& app_data_dir,
                                                                 std::int64_t account_id) {
    auto registry = TRY(load_profile_registry(app_data_dir));
    if (!registry) return std::optional<UserProfile>();
    for (const auto& profile : registry->profiles)
        if (profile.account_id && *profile.account_id == account_id) return std::optional<UserProfile>(profile);
    return std::optional<UserProfile>();
}

Status claim_user_profile_for_account(const std::filesystem::path& app_data_dir, const std::string& profile_id,
                                      std::int64_t account_id, const std::optional<std::string>& label) {
    if (account_id < 1) return fail(std::string(kUserProfileClaimRequiresPositiveId));
    std::lock_guard lock(registry_write_lock());
    auto registry = TRY(load_profile_registry(app_data_dir));
    if (!registry) return {};
    for (const auto& profile : registry->profiles)
        if (profile.id != profile_id && profile.account_id && *profile.account_id == account_id)
            return fail(std::string(kAccountHasAnotherProfile));
    for (auto& profile : registry->profiles) {
        if (profile.id != profile_id) continue;
        profile.account_id = account_id;
        profile.account_ref = "account." + std::to_string(account_id);
        if (label && !trim_unicode_whitespace(*label).empty()) profile.label = *label;
        profile.last_active_at = now_rfc3339_utc();
        return save_profile_registry(app_data_dir, *registry);
    }
    return {};
}

}  // namespace orvel
