/*
 * Reads and writes files inside a vault folder so that a symbolic link cannot redirect the access.
 * A caller first resolves a root and a path into a target, then passes it to the confined read or
 * write, which walks down from the real root one folder descriptor at a time and opens the file
 * relative to the last one. The two functions that take a plain path refuse a link only at the
 * final name, since O_NOFOLLOW does not cover the folders before it. Failures return the system's
 * error text.
 */
#include "workspace/memory_vault_confined_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/ids.h"

namespace orvel {

namespace {

// Sole owner of one descriptor, with -1 meaning none; a move leaves the source at -1, so the
// descriptor is not closed twice.
class VaultFd {
public:
    explicit VaultFd(int fd = -1) : fd_(fd) {}
    VaultFd(VaultFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    VaultFd& operator=(VaultFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~VaultFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// errno must still be that of the failed call here, so nothing that can change it may run in
// between.
std::unexpected<std::string> vault_errno_failure() { return fail(std::strerror(errno)); }

// The target's folder, opened step by step from the real root without following links.
Result<VaultFd> open_confined_folder(const ConfinedVaultTarget& target, bool create) {
    VaultFd folder(::open(target.real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return vault_errno_failure();
    for (const auto& name : target.folders) {
        int next = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is fine: something else made the entry between the two calls. The second
            // openat still refuses a link, so what stands there has to be a real folder.
            if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return vault_errno_failure();
            next = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return vault_errno_failure();
        folder = VaultFd(next);
    }
    return folder;
}

Status write_all_to_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return vault_errno_failure();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::string> read_all_from_fd(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return vault_errno_failure();
    // A read-only open of a folder succeeds, so it is turned away here with a clear cause.
    if (S_ISDIR(info.st_mode)) return fail(std::strerror(EISDIR));
    std::string bytes;
    char buffer[65536];
    while (true) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return vault_errno_failure();
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

}  // namespace

Result<std::string> read_unlinked_vault_file(const std::filesystem::path& path) {
    VaultFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return vault_errno_failure();
    return read_all_from_fd(file.get());
}

Status create_new_vault_file(const std::filesystem::path& path, std::string_view bytes) {
    VaultFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return vault_errno_failure();
    TRY(write_all_to_fd(file.get(), bytes));
    // release gives up ownership first, so the destructor does not close the descriptor again, and
    // an error reported only by close still reaches the caller.
    if (::close(file.release()) != 0) return vault_errno_failure();
    return {};
}

Result<std::optional<ConfinedVaultTarget>> resolve_confined_vault_target(const std::filesystem::path& root,
                                                                         const std::filesystem::path& path) {
    std::error_code error;
    const auto real_root = std::filesystem::canonical(root, error);
    if (error) return fail(error.message());
    const auto absolute = std::filesystem::absolute(path, error);
    if (error) return fail(error.message());
    // weakly_canonical follows links in the part that exists and only normalises the rest, so a
    // file not yet created resolves too.
    const auto real_path = std::filesystem::weakly_canonical(absolute, error);
    if (error) return fail(error.message());
    auto root_part = real_root.begin();
    auto path_part = real_path.begin();
    for (; root_part != real_root.end(); ++root_part, ++path_part) {
        // Compared part by part, not as text: with root /v/notes, the path /v/notes2/a.md differs
        // at notes2 and yields nothing.
        if (path_part == real_path.end() || *path_part != *root_part) return std::optional<ConfinedVaultTarget>{};
    }
    ConfinedVaultTarget target;
    target.real_root = real_root;
    for (; path_part != real_path.end(); ++path_part) {
        const auto name = path_part->string();
        if (name.empty() || name == "." || name == "..") return std::optional<ConfinedVaultTarget>{};
        target.folders.push_back(name);
    }
    if (target.folders.empty()) return std::optional<ConfinedVaultTarget>{};
    // For root /v and path /v/a/b.md, folders holds a and b.md here; b.md becomes file_name and a
    // stays.
    target.file_name = std::move(target.folders.back());
    target.folders.pop_back();
    return std::optional<ConfinedVaultTarget>(std::move(target));
}

Result<std::string> read_confined_vault_file(const ConfinedVaultTarget& target) {
    const auto folder = TRY(open_confined_folder(target, false));
    VaultFd file(::openat(folder.get(), target.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return vault_errno_failure();
    return read_all_from_fd(file.get());
}

Status write_confined_vault_file(const ConfinedVaultTarget& target, std::string_view bytes) {
    const auto folder = TRY(open_confined_folder(target, true));
    // Hidden, so a vault scan running meanwhile never indexes it.
    const std::string temporary = "." + target.file_name + "." + new_uuid_v4_hex() + ".tmp";
    VaultFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return vault_errno_failure();
    // The cause arrives as a finished string, so closing and unlinking cannot alter it through
    // errno.
    auto discard = [&](std::string cause) {
        file.reset();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return fail(std::move(cause));
    };
    if (auto written = write_all_to_fd(file.get(), bytes); !written) return discard(written.error());
    // Flushed before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (::fsync(file.get()) != 0) return discard(std::strerror(errno));
    file.reset();
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), target.file_name.c_str()) != 0)
        return discard(std::strerror(errno));
    ::fsync(folder.get());
    return {};
}

}  // namespace orvel
