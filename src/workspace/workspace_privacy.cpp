#include "workspace/workspace_privacy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvel {

namespace fs = std::filesystem;

namespace {

// Only the group's and others' rights go: a file the user made read-only stays so.
void close_to_others(const fs::path& path, const struct stat& info) {
    if ((info.st_mode & 077) != 0) (void)::chmod(path.c_str(), info.st_mode & 07700);
}

// A workspace's project folders hold the user's own files.
bool is_project_folder(const fs::path& folder) {
    std::error_code ec;
    return folder.filename() == "projects" && fs::is_directory(folder.parent_path() / "system", ec);
}

}  // namespace

Status make_workspace_private(const fs::path& root) {
    fs::path current;
    for (const auto& part : root) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("Unable to create " + current.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    close_to_others(root, info);
    std::error_code ec;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        const fs::path& path = walk->path();
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            close_to_others(path, info);
            if (is_project_folder(path)) walk.disable_recursion_pending();
        } else if (S_ISREG(info.st_mode)) {
            close_to_others(path, info);
        }
    }
    return {};
}

}  // namespace orvel
