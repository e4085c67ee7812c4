/*
 * Settles where the workspace lives, trying environment values before the account's own record.
 * The root comes from its override variable when that is usable; otherwise the data folder is
 * resolved and handed to the active-user lookup. Helpers that find nothing pass an empty optional
 * up, and resolve_app_data_dir turns it into the one failure reported here.
 */
#include "workspace/workspace_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "workspace/active_user_workspace.h"

namespace orvel {

namespace {

// An environment value that names a folder: set, not empty and absolute.
std::optional<std::filesystem::path> absolute_env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path folder(value);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> account_home_folder() {
    long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int code = 0;
    // ERANGE means the buffer is too small: it doubles, for example from 16384 to 32768, until the
    // record fits or the size reaches 1 << 20 bytes, where a further ERANGE counts as no home.
    while ((code = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // A user with no record gives code 0 and a null found, so both are checked.
    if (code != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    // pw_dir points into buffer, so it is copied into a path before the buffer goes.
    std::filesystem::path home(found->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
}

std::optional<std::filesystem::path> home_folder() {
    if (auto home = absolute_env_folder("HOME")) return home;
    return account_home_folder();
}

// The user's data folder, else the local state folder, as the roaming and
// local application data folders are on the desktop.
std::optional<std::filesystem::path> known_data_folder() {
    if (auto data = absolute_env_folder("XDG_DATA_HOME")) return data;
    auto home = home_folder();
    if (home) return *home / ".local" / "share";
    // Reached only when neither HOME nor the account record gives an absolute home.
    if (auto state = absolute_env_folder("XDG_STATE_HOME")) return state;
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir() {
    auto folder = known_data_folder();
    if (!folder) return fail("Unable to resolve application data directory");
    return *folder / "com.vaskerune.orvelos" / "ORVEL_OS";
}

Result<std::filesystem::path> resolve_workspace_root() {
    if (const char* value = std::getenv("ORVEL_OS_WORKSPACE_ROOT")) {
        std::string_view text(value);
        if (is_valid_utf8(text)) {
            auto trimmed = trim_unicode_whitespace(text);
            if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
        }
    }
    auto app_data_dir = TRY(resolve_app_data_dir());
    return resolve_active_user_workspace(app_data_dir);
}

}  // namespace orvel
