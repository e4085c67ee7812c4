/*
 * Asks Linux's statx for a file's device, inode and birth time in one call.
 */
#include "core/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace orvel {

std::optional<FileIdentity> file_identity_of(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    // The kernel clears this bit when it has no birth time; both fields then stay zero.
    if (info.stx_mask & STATX_BTIME) {
        identity.born_seconds = info.stx_btime.tv_sec;
        identity.born_nanoseconds = info.stx_btime.tv_nsec;
    }
    return identity;
}

}  // namespace orvel
