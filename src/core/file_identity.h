#pragma once
// A file as the file system names it: device and inode, and the birth time
// where the file system records one, which tells a file made again under a
// reused inode number from the one that was there before.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvel {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Follows symbolic links; nothing when the file cannot be examined.
std::optional<FileIdentity> file_identity_of(const std::filesystem::path& path);

}  // namespace orvel
