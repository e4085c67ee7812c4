/*
 * Keeps the list of user profiles in users/registry.json, beside the workspace folders of those
 * profiles. A load answers nothing when the file is absent, and a bootstrap then makes the first
 * registry, moving an install found directly in the app folder into the default profile. A save
 * replaces the file whole through a flushed staging copy and a rename. The load, bootstrap and
 * save functions take no lock themselves: a caller that changes the registry must hold
 * lock_profile_registry_writers() from load to save.
 */
#include "user_profiles/user_profile_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/private_folder.h"
#include "core/database.h"
#include "core/form_urlencoded.h"
#include "core/json_text_reader.h"
#include "core/text.h"
#include "platform/platform_words.h"

namespace orvel {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::filesystem::path registry_path(const std::filesystem::path& app_data_dir) {
    return app_data_dir / "users" / "registry.json";
}

Status read_profile(JsonTextReader& reader, UserProfile& profile) {
    TextField fields[] = {
        text_field("id", profile.id),
        optional_text_field("accountRef", profile.account_ref),
        optional_i64_field("accountId", profile.account_id),
        optional_text_field("label", profile.label),
        text_field("createdAt", profile.created_at),
        text_field("lastActiveAt", profile.last_active_at),
    };
    return read_text_record(reader, "UserProfile", fields);
}

Status read_profiles(JsonTextReader& reader, std::vector<UserProfile>& profiles) {
    if (reader.peek() != '[') return reader.type_error("a sequence");
    TRY(reader.begin_array());
    for (bool first = true; TRY(reader.next_element(first)); first = false) {
        UserProfile profile;
        TRY(read_profile(reader, profile));
        profiles.push_back(std::move(profile));
    }
    reader.leave();
    return {};
}

Result<ProfileRegistry> parse_registry(std::string_view text) {
    ProfileRegistry registry;
    TRY(read_whole_text(text, [&](JsonTextReader& reader) -> Status {
        TextField fields[] = {
            i64_field("schemaVersion", registry.schema_version),
            text_field("activeProfileId", registry.active_profile_id),
            {"profiles", FieldPresence::required,
             [&](JsonTextReader& r) { return read_profiles(r, registry.profiles); }, {}},
        };
        return read_text_record(reader, "ProfileRegistry", fields);
    }));
    return registry;
}

// The mirror of parse_registry: a field added to one belongs in the other. An ordered object keeps
// the keys in the order they are set here.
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

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The bytes reach the disk before the rename can expose them.
Status write_and_flush(const std::filesystem::path& path, std::string_view bytes) {
    // O_TRUNC clears what an interrupted save left behind, O_NOFOLLOW fails on a link in the
    // staging file's place, and a new file is readable and writable by its owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno_text(errno));
    std::size_t written = 0;
    // write may take only part of the bytes: if 600 of 1000 go first, the next call starts at
    // offset 600 with 400 left. A call interrupted before writing anything is simply repeated.
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may set errno itself.
            const int code = errno;
            ::close(fd);
            return fail(errno_text(code));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(errno_text(code));
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

// Flushing the folder makes the rename inside it last through a power loss, as flushing the file
// covers only its bytes.
Status flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) return fail(errno_text(code));
    return {};
}

bool is_existing_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The account facts of an adopted workspace; anything unreadable leaves the profile unclaimed.
void adopt_account_facts(const std::filesystem::path& database, UserProfile& profile) {
    auto connection = db::Connection::open(database);
    if (!connection) return;
    auto statement = connection->prepare("SELECT account_id, email, display_name FROM account_state WHERE id = 'default'");
    if (!statement) return;
    auto row = statement->step();
    if (!row || !*row) return;
    // The stored type is tested first because SQLite would quietly convert: a text 12abc reads as
    // integer 12.
    if (sqlite3_column_type(statement->handle(), 0) != SQLITE_INTEGER) return;
    const auto account_id = statement->column_int64(0);
    if (account_id <= 0) return;
    // Two levels: the outer one empty means a type other than text or NULL and ends the reading of
    // the facts, the inner one empty means NULL, which is allowed.
    auto text_or_none = [&](int column) -> std::optional<std::optional<std::string>> {
        const int type = sqlite3_column_type(statement->handle(), column);
        if (type == SQLITE_NULL) return std::optional<std::string>();
        if (type != SQLITE_TEXT) return std::nullopt;
        return std::optional<std::string>(statement->column_text(column));
    };
    auto email = text_or_none(1);
    auto display_name = text_or_none(2);
    // Both columns are judged before the profile is touched, so a bad one cannot leave it half
    // claimed.
    if (!email || !display_name) return;
    profile.account_id = account_id;
    profile.account_ref = "account." + std::to_string(account_id);
    // The email wins unless it is NULL. NULL with display name Ann gives the label Ann; an empty
    // email is still chosen, and then no label is set.
    std::optional<std::string> label = *email ? *email : *display_name;
    if (label && !label->empty()) profile.label = std::move(label);
}

// Moves every entry of A but users/ into users/default; the listing is whole
// before the first move, and any failure puts every moved entry back.
Status adopt_install_folder(const std::filesystem::path& app_data_dir, const std::filesystem::path& target,
                            const MoveInstallEntry& move) {
    std::vector<std::filesystem::path> entries;
    {
        std::error_code error;
        std::filesystem::directory_iterator it(app_data_dir, error), end;
        if (error) return fail("Unable to inspect the ORVEL OS install folder: " + error.message());
        while (it != end) {
            // users/ holds the move's target, and a folder cannot be renamed into itself.
            if (it->path().filename() != "users") entries.push_back(it->path());
            it.increment(error);
            if (error) break;
        }
        // A listing cut short fails before anything is moved, since a partial move would split the
        // install between two places.
        if (error) return fail("Unable to inspect the ORVEL OS install folder: " + error.message());
    }
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    for (const auto& from : entries) {
        const auto to = target / from.filename();
        if (const auto error = move(from, to)) {
            // Newest first, so the moves are undone in reverse. An undo that fails is passed over
            // so the others still get their turn, and the caller receives the error of the
            // original move.
            for (auto undo = moved.rbegin(); undo != moved.rend(); ++undo) {
                std::error_code ignored;
                std::filesystem::rename(undo->second, undo->first, ignored);
            }
            return fail("Unable to move " + replace_ill_formed_utf8(from.filename().string()) +
                        " into the default user workspace: " + error.message());
        }
        moved.emplace_back(from, to);
    }
    return {};
}

}  // namespace

// An id is 1 to 64 ASCII letters, digits or hyphens, since it serves as a folder name: user-1a2b
// passes, while user_1, a/b and any id with a dot fail. Without slashes and dots the joined path
// stays one folder directly under users/.
Status check_user_profile_id(std::string_view id) {
    bool canonical = !id.empty() && id.size() <= 64 && id != "." && id != "..";
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            canonical = false;
    if (!canonical) return fail(std::string(kUserProfileIdNotCanonical));
    return {};
}

std::filesystem::path user_profile_workspace_path(const std::filesystem::path& app_data_dir, std::string_view id) {
    return app_data_dir / "users" / std::string(id);
}

UserProfile new_user_profile(std::string id, std::string at) {
    UserProfile profile;
    profile.id = std::move(id);
    profile.created_at = at;
    profile.last_active_at = std::move(at);
    return profile;
}

// One mutex for the whole process, not recursive: a thread that holds it and calls
// claim_user_profile_for_account would lock it twice. It does not reach other processes; the
// resolver adds a file lock on users/ for its own update.
std::unique_lock<std::mutex> lock_profile_registry_writers() {
    static std::mutex lock;
    return std::unique_lock(lock);
}

std::error_code rename_install_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
}

Result<std::optional<ProfileRegistry>> load_profile_registry(const std::filesystem::path& app_data_dir) {
    const auto path = registry_path(app_data_dir);
    // Absence is a success with no value, while an unreadable or malformed file is a failure.
    // Callers depend on the difference: only absence leads to a bootstrap, so a registry that
    // fails to parse is not replaced by a fresh one.
    if (!is_existing_file(path)) return std::optional<ProfileRegistry>();
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("Unable to read the user profile registry: " + errno_text(errno));
    std::stringstream text;
    text << file.rdbuf();
    if (file.bad()) return fail("Unable to read the user profile registry: read failed");
    auto registry = parse_registry(text.str());
    if (!registry) return fail("Unable to parse the user profile registry: " + registry.error());
    // Ids from the file become folder names, so one malformed id, the active one included, rejects
    // the whole registry. Whether the active id is in the list is not tested here; the resolver
    // mends that.
    for (const auto& profile : registry->profiles) TRY(check_user_profile_id(profile.id));
    TRY(check_user_profile_id(registry->active_profile_id));
    return std::optional<ProfileRegistry>(std::move(*registry));
}

Status save_profile_registry(const std::filesystem::path& app_data_dir, const ProfileRegistry& registry) {
    const auto users = app_data_dir / "users";
    if (auto made = platform::ensure_private_folder(users); !made)
        return fail("Unable to create the users folder: " + made.error());
    std::string bytes;
    try {
        // dump throws on ill-formed UTF-8, and does so before the staging file is opened, so the
        // registry on disk is untouched.
        bytes = registry_to_json(registry).dump(2) + "\n";
    } catch (const std::exception& encode_error) {
        return fail(std::string("Unable to encode the user profile registry: ") + encode_error.what());
    }
    // In the same folder as the registry, so the rename stays on one file system and swaps the
    // file in one step: a reader sees the old text or the new, never a mix.
    const auto staging = users / "registry.json.tmp";
    if (auto staged = write_and_flush(staging, bytes); !staged)
        return fail("Unable to stage the user profile registry: " + staged.error());
    std::error_code error;
    std::filesystem::rename(staging, registry_path(app_data_dir), error);
    if (error) return fail("Unable to commit the user profile registry: " + error.message());
    // The new registry is already in place by now; a failure means only that it may not outlast a
    // crash.
    if (auto flushed = flush_folder(users); !flushed)
        return fail("Unable to commit the user profile registry: " + flushed.error());
    return {};
}

Result<ProfileRegistry> bootstrap_profile_registry(const std::filesystem::path& app_data_dir, const Clock& clock,
                                                   const MoveInstallEntry& move) {
    const auto at = now_rfc3339_utc(clock);
    const auto workspace = user_profile_workspace_path(app_data_dir, "default");
    // Asked before the move, which takes the database away from this path.
    const bool adopting = is_existing_file(app_data_dir / "system" / "orvel.db");
    if (adopting) {
        if (auto made = platform::ensure_private_folder(workspace, platform::FolderLink::followed); !made)
            return fail("Unable to create the default user workspace: " + made.error());
        TRY(adopt_install_folder(app_data_dir, workspace, move));
    }
    if (auto made = platform::ensure_private_folder(workspace, platform::FolderLink::followed); !made)
        return fail("Unable to create the default user workspace: " + made.error());
    auto profile = new_user_profile("default", at);
    if (adopting && is_existing_file(workspace / "system" / "orvel.db"))
        adopt_account_facts(workspace / "system" / "orvel.db", profile);
    ProfileRegistry registry;
    registry.active_profile_id = "default";
    registry.profiles.push_back(std::move(profile));
    TRY(save_profile_registry(app_data_dir, registry));
    return registry;
}

Result<ProfileRegistry> load_or_bootstrap_profile_registry(const std::filesystem::path& app_data_dir,
                                                           const Clock& clock) {
    auto loaded = TRY(load_profile_registry(app_data_dir));
    if (loaded) return std::move(*loaded);
    return bootstrap_profile_registry(app_data_dir, clock);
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
                                      std::int64_t account_id, const std::optional<std::string>& label,
                                      const Clock& clock) {
    if (account_id < 1) return fail(std::string(kUserProfileClaimRequiresPositiveId));
    auto lock = lock_profile_registry_writers();
    auto registry = TRY(load_profile_registry(app_data_dir));
    // No registry means nothing to claim: the call succeeds and creates none.
    if (!registry) return {};
    // Tested over the whole list before any change. If account 7 belongs to user-a, claiming it
    // for user-b fails, while claiming it for user-a again refreshes the entry.
    for (const auto& profile : registry->profiles)
        if (profile.id != profile_id && profile.account_id && *profile.account_id == account_id)
            return fail(platform::on_this_platform(kAccountHasAnotherProfile));
    for (auto& profile : registry->profiles) {
        if (profile.id != profile_id) continue;
        profile.account_id = account_id;
        profile.account_ref = "account." + std::to_string(account_id);
        // A missing or blank label keeps the earlier one; otherwise the text is stored untrimmed.
        if (label && !trim_unicode_whitespace(*label).empty()) profile.label = *label;
        profile.last_active_at = now_rfc3339_utc(clock);
        return save_profile_registry(app_data_dir, *registry);
    }
    // An unknown profile id is not an error: nothing is changed or saved.
    return {};
}

}  // namespace orvel
