#include "workspace/workspace_setup_memo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace orvel {

namespace {

// The database file as the file system names it; the birth time tells a file
// made again under a reused inode number, where the file system records one.
struct DatabaseFileIdentity {
    std::uint32_t device_major = 0;
    std::uint32_t device_minor = 0;
    std::uint64_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    bool operator==(const DatabaseFileIdentity&) const = default;
};

std::optional<DatabaseFileIdentity> database_file_identity(const std::filesystem::path& root) {
    const auto path = root / "system" / "orvel.db";
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
    DatabaseFileIdentity identity;
    identity.device_major = info.stx_dev_major;
    identity.device_minor = info.stx_dev_minor;
    identity.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        identity.born_seconds = info.stx_btime.tv_sec;
        identity.born_nanoseconds = info.stx_btime.tv_nsec;
    }
    return identity;
}

std::filesystem::path memo_key(const std::filesystem::path& root) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(root, error);
    return error ? root.lexically_normal() : canonical;
}

std::mutex memo_mutex;
std::map<std::filesystem::path, DatabaseFileIdentity>& set_up_roots() {
    static std::map<std::filesystem::path, DatabaseFileIdentity> roots;
    return roots;
}

}  // namespace

Status run_workspace_setup_once(const std::filesystem::path& root, const std::function<Status()>& set_up) {
    const auto key = memo_key(root);
    std::lock_guard lock(memo_mutex);
    auto& roots = set_up_roots();
    if (auto found = roots.find(key); found != roots.end()) {
        if (database_file_identity(root) == found->second) return {};
        roots.erase(found);
    }
    TRY(set_up());
    if (auto identity = database_file_identity(root)) roots[key] = *identity;
    return {};
}

}  // namespace orvel
