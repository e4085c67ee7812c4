#include "artifacts/artifact_blob_tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "artifacts/artifact_file_system.h"

namespace orvel::artifacts {

namespace {

constexpr int kTreeFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Status remove_entry_at(int parent, const std::string& name, int depth);

Status empty_folder_at(int folder_fd, int depth) {
    // The names first: entries are not removed while the listing is read.
    std::vector<std::string> names;
    {
        const int listing_fd = ::dup(folder_fd);
        if (listing_fd < 0) return artifact_os_failure();
        DIR* listing = ::fdopendir(listing_fd);
        if (listing == nullptr) {
            const int code = errno;
            ::close(listing_fd);
            return artifact_os_failure(code);
        }
        errno = 0;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
            errno = 0;
        }
        const int code = errno;
        ::closedir(listing);
        if (code != 0) return artifact_os_failure(code);
    }
    for (const auto& name : names) TRY(remove_entry_at(folder_fd, name, depth + 1));
    return {};
}

Status remove_entry_at(int parent, const std::string& name, int depth) {
    // A blob folder is two levels deep; anything much deeper was not made here.
    if (depth > 16) return fail("artifact blob folder is nested too deeply to remove");
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return artifact_os_failure();
    }
    if (S_ISDIR(info.st_mode)) {
        ArtifactFileDescriptor folder(::openat(parent, name.c_str(), kTreeFolderFlags));
        if (!folder.is_open()) return artifact_os_failure();
        TRY(empty_folder_at(folder.get(), depth));
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return artifact_os_failure();
        return {};
    }
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return artifact_os_failure();
    return {};
}

}  // namespace

Status remove_artifact_blob_tree(const std::filesystem::path& parent, std::string_view name) {
    ArtifactFileDescriptor folder(::open(parent.c_str(), kTreeFolderFlags));
    if (!folder.is_open()) return artifact_os_failure();
    return remove_entry_at(folder.get(), std::string(name), 0);
}

}  // namespace orvel::artifacts
