#pragma once
// The file layer of the runtime memory import: folders and files are opened
// without following links (O_PATH | O_NOFOLLOW, then re-opened through the
// descriptor itself), their identity is compared before and after use, and
// their final path must stay under the final path of their allowlisted root.
// Every descriptor is closed on every path. Failures are the texts the
// discovery reports (a folder scan's end the discovery; a file's skip that file).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace orvel {

// Largest runtime memory file, before and after reading.
inline constexpr std::size_t max_runtime_memory_file_bytes = 524'288;

class RuntimeFileDescriptor {
public:
    RuntimeFileDescriptor() = default;
    explicit RuntimeFileDescriptor(int fd) : fd_(fd) {}
    RuntimeFileDescriptor(RuntimeFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RuntimeFileDescriptor& operator=(RuntimeFileDescriptor&& other) noexcept;
    RuntimeFileDescriptor(const RuntimeFileDescriptor&) = delete;
    RuntimeFileDescriptor& operator=(const RuntimeFileDescriptor&) = delete;
    ~RuntimeFileDescriptor();

    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// What is compared to notice that an opened object changed: device, inode,
// size, last-write time (nanoseconds) and mode.
struct RuntimeHandleIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint32_t mode = 0;

    bool operator==(const RuntimeHandleIdentity&) const = default;
};

Result<RuntimeHandleIdentity> read_handle_identity(const RuntimeFileDescriptor& fd);
// The path the descriptor stands for now (a removed file's path ends " (deleted)").
Result<std::string> resolve_handle_final_path(const RuntimeFileDescriptor& fd);
// The handle's final path equals the root's or lies below it (exact byte comparison).
Status ensure_handle_within_root(const RuntimeFileDescriptor& fd, std::string_view root_final_path);

// A folder itself, never a link's target; nothing when it does not exist.
Result<std::optional<RuntimeFileDescriptor>> open_runtime_directory_without_links(const std::filesystem::path& path);

struct RuntimeMemoryRoot {
    RuntimeFileDescriptor fd;
    RuntimeHandleIdentity identity;
    std::string final_path;
};
Result<std::optional<RuntimeMemoryRoot>> open_runtime_root(const std::filesystem::path& path);

struct RuntimeDirectoryEntry {
    std::string name;
    bool is_folder = false;   // a folder that is no link
    bool is_regular = false;  // neither folder nor link
};
struct RuntimeDirectoryScan {
    std::vector<RuntimeDirectoryEntry> entries;
    bool truncated = false;
};

// The entries of one folder under its root, in the order the file system gives
// them, at most `limit`; every record ("." and ".." included) spends one unit
// of the shared budget.
Result<RuntimeDirectoryScan> scan_runtime_memory_directory(const std::filesystem::path& folder,
                                                           const std::filesystem::path& root, std::size_t limit,
                                                           std::size_t& budget);

struct RuntimeMemorySourceText {
    std::string text;         // valid UTF-8, at most 512 KiB
    std::string captured_at;  // the file's last-write time after reading, RFC 3339 with milliseconds
};

// One listed file read under its root; the failure is the reason the source is skipped.
Result<RuntimeMemorySourceText> read_runtime_memory_source(const std::filesystem::path& file,
                                                           const std::filesystem::path& root);

// The path lies under the root, compared component by component (lexically).
bool runtime_path_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

// Runs between a file's read and its re-check, so tests can change the file there.
void set_runtime_memory_read_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);

}  // namespace orvel
