/*
 * Makes and checks blob folders by walking down from an open directory, one name at a time,
 * relative to the descriptor of the folder before. ensure_artifact_blob_root walks the existing
 * prefixes and hands its descriptor to create_remaining_blob_folders at the first missing one.
 * ensure_artifact_blob_directory runs the root step on its base first and then adds a single
 * folder below it. Both return a canonical path, not a descriptor, so callers reach the folder by
 * name afterwards.
 */
#include "artifacts/artifact_blob_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "artifacts/artifact_file_system.h"
#include "core/workspace_scope.h"

namespace orvel {

namespace {

// O_NOFOLLOW covers only the last component of a path, which is why folders are opened by single
// names relative to an open parent.
constexpr int kBlobFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Creates the remaining folders one by one from an open folder, each opened
// without following a link, so a link swapped in meanwhile is not entered.
Status create_remaining_blob_folders(ArtifactFileDescriptor folder, const std::vector<std::string>& names,
                                std::size_t first) {
    for (std::size_t i = first; i < names.size(); ++i) {
        // EEXIST is accepted because another process may have made the folder meanwhile; the open
        // below still refuses the entry if it is a link or not a directory.
        if (::mkdirat(folder.get(), names[i].c_str(), 0700) != 0 && errno != EEXIST) return artifact_os_failure();
        ArtifactFileDescriptor next(::openat(folder.get(), names[i].c_str(), kBlobFolderOpenFlags));
        if (!next.is_open()) return artifact_os_failure();
        folder = std::move(next);
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> ensure_artifact_blob_root(const std::filesystem::path& root) {
    std::error_code error;
    // This only makes the path absolute and resolves no links, so the walk below still sees every
    // link in it.
    const auto absolute = std::filesystem::absolute(root, error);
    if (error) return fail(error.message());
    std::vector<std::string> names;
    // A trailing slash yields an empty last part, which is dropped: "/data/blobs/" gives "data"
    // and "blobs".
    for (const auto& part : absolute.relative_path())
        if (!part.empty()) names.push_back(part.string());

    // Every prefix is read by its own entry from the folder before it, so no
    // link is followed on the way down and the check is the path later used.
    ArtifactFileDescriptor folder(::open(absolute.root_path().empty() ? "/" : absolute.root_path().c_str(),
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) return artifact_os_failure();
    for (std::size_t i = 0; i < names.size(); ++i) {
        struct stat info {};
        if (::fstatat(folder.get(), names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return artifact_os_failure();
            // For /data/a/b with "a" missing, i is 1 here, so "a" and "b" are both made. The
            // descriptor moves into the call, so this branch has to return and cannot go on with
            // the loop.
            TRY(create_remaining_blob_folders(std::move(folder), names, i));
            struct stat made {};
            if (::lstat(absolute.c_str(), &made) != 0) return artifact_os_failure();
            if (!S_ISDIR(made.st_mode)) return fail("artifact blob storage root is not a real directory");
            return artifact_canonical_path(absolute);
        }
        if (S_ISLNK(info.st_mode)) return fail("artifact blob storage path contains a symbolic link");
        // The last name is only examined, not opened. A non-folder in the middle has no check of
        // its own, as O_DIRECTORY makes its open fail.
        if (i + 1 == names.size()) {
            if (!S_ISDIR(info.st_mode)) return fail("artifact blob storage root is not a directory");
            break;
        }
        ArtifactFileDescriptor next(::openat(folder.get(), names[i].c_str(), kBlobFolderOpenFlags));
        if (!next.is_open()) return artifact_os_failure();
        folder = std::move(next);
    }
    return artifact_canonical_path(absolute);
}

Result<std::filesystem::path> ensure_artifact_blob_directory(const std::filesystem::path& base,
                                                             std::string_view segment) {
    const std::filesystem::path segment_path(segment);
    // "a/b" counts as two components, and so does "a/", whose second one is empty. ".." is a
    // single component and passes, so it is left to the containment test at the end.
    if (segment.empty() || segment_path.has_root_path() ||
        std::distance(segment_path.begin(), segment_path.end()) != 1)
        return fail("artifact blob storage segment is invalid");
    const auto canonical_base = TRY(ensure_artifact_blob_root(base));
    ArtifactFileDescriptor folder(::open(canonical_base.c_str(), kBlobFolderOpenFlags));
    if (!folder.is_open()) return artifact_os_failure();
    const std::string name(segment);
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return artifact_os_failure();
        if (::mkdirat(folder.get(), name.c_str(), 0700) != 0) return artifact_os_failure();
    } else if (S_ISLNK(info.st_mode)) {
        return fail("artifact blob storage path contains a symbolic link");
    } else if (!S_ISDIR(info.st_mode)) {
        return fail("artifact blob storage path is not a directory");
    }
    // The path is resolved again after the folder exists, so containment is judged on where the
    // name really leads.
    const auto joined = TRY(artifact_canonical_path(canonical_base / segment_path));
    if (!is_inside_workspace(canonical_base, joined)) return fail("artifact blob storage path escaped its account root");
    return joined;
}

}  // namespace orvel
