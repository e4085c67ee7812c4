#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process.h"

namespace orvel::platform {

namespace fs = std::filesystem;

Result<fs::path> user_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && *cache && fs::path(cache).is_absolute()) return fs::path(cache);
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".cache";
    return fail("Unable to resolve the user's cache folder");
}

Status ensure_private_folder(const fs::path& folder) {
    if (!folder.is_absolute()) return fail("Private folder " + folder.string() + " is not an absolute path");
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("Unable to create " + current.string() + ": " + errno_text(errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail("Unable to inspect " + folder.string() + ": " + errno_text(errno));
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return fail(folder.string() + " is not a folder (a link or a file stands there)");
    if (info.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail("Unable to make " + folder.string() + " private: " + errno_text(errno));
    return {};
}

}  // namespace orvel::platform
