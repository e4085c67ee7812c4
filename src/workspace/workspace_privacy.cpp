/*
 * Keeps the workspace closed to other users in two ways. One call demands that the root and its
 * two inner folders are private and refuses with a sentence when one is not; the other walks the
 * whole tree and takes rights away where it can, passing over entries it cannot change. Both leave
 * the root itself to platform::ensure_private_folder first.
 */
#include "workspace/workspace_privacy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/private_folder.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

// Only the group's and others' rights go: a file the user made read-only stays so.
void close_to_others(const fs::path& path, const struct stat& info) {
    // Masking with 07700 keeps the owner's bits as they are: 0644 becomes 0600, 0444 becomes 0400,
    // and 0700 needs no call.
    if ((info.st_mode & 077) != 0) (void)::chmod(path.c_str(), info.st_mode & 07700);
}

// A workspace's project folders hold the user's own files.
bool is_project_folder(const fs::path& folder) {
    std::error_code ec;
    // The name alone is not enough: a "projects" folder counts only beside a "system" folder, so
    // one deeper in the tree is normally walked like any other.
    return folder.filename() == "projects" && fs::is_directory(folder.parent_path() / "system", ec);
}

}  // namespace

Status require_private_workspace_folders(const fs::path& root) {
    std::error_code unknown;
    const fs::path absolute = fs::absolute(root, unknown);
    if (unknown) return fail("Unable to resolve the workspace folder " + root.string() + ": " + unknown.message());
    const std::pair<fs::path, platform::FolderLink> folders[] = {
        {absolute, platform::FolderLink::followed},
        {absolute / "system", platform::FolderLink::refused},
        {absolute / "vault", platform::FolderLink::refused},
    };
    // The root comes first because the other two lie inside it; the first refusal ends the loop.
    for (const auto& [folder, link] : folders)
        if (auto kept = platform::ensure_private_folder(folder, link); !kept)
            return fail("ORVEL OS did not open the workspace: " + kept.error() +
                        ". What ORVEL OS keeps there (the database, the account, the vault) is for this user alone, "
                        "so it uses no folder another user owns or can open. Give the folder to " +
                        platform::describe_user(::geteuid()) +
                        ", or move it aside for ORVEL OS to make a new one, and start ORVEL OS again.");
    return {};
}

Status make_workspace_private(const fs::path& root) {
    TRY(platform::ensure_private_folder(root, platform::FolderLink::followed));
    struct stat info {};
    // lstat does not follow a link, so a root that is itself a link ends here with success,
    // unwalked.
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    close_to_others(root, info);
    std::error_code ec;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        const fs::path& path = walk->path();
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            close_to_others(path, info);
            // The project folder itself has just been closed; only the descent into it is
            // cancelled.
            if (is_project_folder(path)) walk.disable_recursion_pending();
        } else if (S_ISREG(info.st_mode)) {
            close_to_others(path, info);
        }
    }
    return {};
}

}  // namespace orvel
