/*
 * Creates folders and files meant for the current user alone, and checks the owner of what already
 * exists before using it. Checks compare against the effective user id, and failures come back as
 * text rather than exceptions. A lasting folder goes through ensure_private_folder, while
 * TemporaryPrivateFolder owns a fresh one and deletes it with its contents when destroyed.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>
#include <utility>

#include "platform/process.h"

namespace orvel::platform {

namespace fs = std::filesystem;

// Empty or relative values count as unset, so the result does not depend on the working directory.
// The folder is only named here, not created.
Result<fs::path> user_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && *cache && fs::path(cache).is_absolute()) return fs::path(cache);
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".cache";
    return fail("Unable to resolve the user's cache folder");
}

std::string describe_user(unsigned uid) {
    std::vector<char> buffer(16384);
    passwd entry {};
    // The entry's strings lie in the buffer, so the name is copied out before returning. An
    // unknown user, or a failed lookup, is described by number alone, as in "uid 1234".
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

Status ensure_private_folder(const fs::path& given, FolderLink link) {
    std::error_code unresolved;
    fs::path folder = fs::absolute(given, unresolved).lexically_normal();
    // A trailing separator would make lstat follow a link standing at the name.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    if (unresolved || folder.empty())
        return fail("Private folder " + given.string() + " cannot be resolved: " + unresolved.message());
    fs::path current;
    // Walks from the root down: for /a/b it tries "/", "/a" and "/a/b". Missing levels are made
    // with mode 0700, and existing parents keep theirs. EEXIST says nothing about what stands
    // there, so the final name is inspected below.
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("Unable to create " + current.string() + ": " + errno_text(errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail("Unable to inspect " + folder.string() + ": " + errno_text(errno));
    if (S_ISLNK(info.st_mode) && link == FolderLink::followed) {
        // A link of another user's could be turned to any folder at any time.
        if (info.st_uid != ::geteuid())
            return fail(folder.string() + " is a link of another user, " + describe_user(info.st_uid));
        // Refills info from the link's target, so the type, owner and mode checks below apply to
        // the folder itself.
        if (::stat(folder.c_str(), &info) != 0)
            return fail("Unable to inspect " + folder.string() + ": " + errno_text(errno));
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return fail(folder.string() + " is not a folder (a link or a file stands there)");
    if (info.st_uid != ::geteuid())
        return fail(folder.string() + " belongs to another user, " + describe_user(info.st_uid));
    // Only access for group or others triggers the change: 0755 & 077 leaves 055 and is narrowed
    // to 0700, while 0700 leaves 0 and is not touched.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail("Unable to make " + folder.string() + " private: " + errno_text(errno));
    return {};
}

Result<std::string> read_private_file(const fs::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return fail(errno_text(errno));
    struct stat info {};
    // Checked on the open descriptor, so the file examined is the one read, even if the name is
    // pointed elsewhere meanwhile. O_NOFOLLOW above refuses a link only at the last part of the
    // path.
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(file);
        return fail(path.string() + " is not a file of this user");
    }
    std::string bytes;
    // The size is only a hint for the allocation; reading goes on until read returns 0, so a file
    // that has grown is still read to its end.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int error = errno;
            ::close(file);
            return fail(errno_text(error));
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(file);
    return bytes;
}

Result<TemporaryPrivateFolder> TemporaryPrivateFolder::create(std::string_view prefix) {
    std::error_code error;
    auto base = fs::temp_directory_path(error);
    if (error || !base.is_absolute()) base = "/tmp";
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so the pattern
    // holds the real name afterwards.
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return fail("Unable to create a private folder in " + base.string() + ": " + errno_text(errno));
    return TemporaryPrivateFolder(fs::path(pattern));
}

// The source is left with an empty path, which its destructor skips, so the folder is deleted
// once, by the last owner.
TemporaryPrivateFolder::TemporaryPrivateFolder(TemporaryPrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

TemporaryPrivateFolder::~TemporaryPrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

Status write_new_private_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes an existing name an error, so nothing is overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Unable to create " + path.string() + ": " + errno_text(errno));
    while (!bytes.empty()) {
        const auto wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in as the cause.
            const int cause = wrote < 0 ? errno : EIO;
            ::close(fd);
            return fail("Unable to write " + path.string() + ": " + errno_text(cause));
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // Some file systems report a failed write only at close, so its result counts too. The file is
    // not deleted on failure.
    if (::close(fd) != 0) return fail("Unable to write " + path.string() + ": " + errno_text(errno));
    return {};
}

}  // namespace orvel::platform
