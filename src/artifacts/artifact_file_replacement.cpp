#include "artifacts/artifact_file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "artifacts/artifact_file_system.h"
#include "core/ids.h"
#include "core/text.h"

namespace orvel {

namespace {

constexpr std::chrono::seconds kStaleTemporaryAge{3600};
constexpr int kMostRemovalsPerSweep = 64;

class TemporaryFolderListing {
public:
    explicit TemporaryFolderListing(DIR* listing) : listing_(listing) {}
    TemporaryFolderListing(const TemporaryFolderListing&) = delete;
    TemporaryFolderListing& operator=(const TemporaryFolderListing&) = delete;
    ~TemporaryFolderListing() {
        if (listing_) ::closedir(listing_);
    }
    DIR* get() const { return listing_; }

private:
    DIR* listing_;
};

std::chrono::system_clock::time_point temporary_last_write(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Works on the open folder, so the entries checked are the ones removed.
Status sweep_stale_temporary_files_at(int folder, std::string_view prefix) {
    const int listed = ::dup(folder);
    if (listed < 0) return artifact_os_failure();
    TemporaryFolderListing listing(::fdopendir(listed));
    if (!listing.get()) {
        const int error = errno;
        ::close(listed);
        return artifact_os_failure(error);
    }
    ::rewinddir(listing.get());
    const auto now = std::chrono::system_clock::now();
    int removed = 0;
    while (removed < kMostRemovalsPerSweep) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return artifact_os_failure();
            break;
        }
        const std::string_view name(entry->d_name);
        if (!is_valid_utf8(name) || !name.starts_with(prefix) || name.size() < 4 || !name.ends_with(".tmp")) continue;
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return artifact_os_failure();
        // Only plain files are ours to remove; a FIFO or device is no leftover.
        if (!S_ISREG(info.st_mode)) return fail("artifact temporary path is not a real regular file");
        const auto written = temporary_last_write(info);
        if (written > now || now - written < kStaleTemporaryAge) continue;
        if (::unlinkat(folder, entry->d_name, 0) != 0) return artifact_os_failure();
        ++removed;
    }
    return {};
}

std::string temporary_prefix_for(const std::filesystem::path& target) {
    const auto name = target.filename().string();
    return "." + (name.empty() || !is_valid_utf8(name) ? std::string("artifact") : name) + ".";
}

}  // namespace

Status sweep_stale_temporary_files(const std::filesystem::path& folder, std::string_view prefix) {
    ArtifactFileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.is_open()) return artifact_os_failure();
    return sweep_stale_temporary_files_at(opened.get(), prefix);
}

namespace artifacts {

AtomicReplaceOptions replace_options_for(const std::filesystem::path& target) {
    auto prefix = temporary_prefix_for(target);
    AtomicReplaceOptions options;
    options.temporary_name = [prefix](const std::filesystem::path&) {
        return prefix + new_uuid_v4_hyphenated() + ".tmp";
    };
    options.prepare_folder = [prefix](int folder) { return sweep_stale_temporary_files_at(folder, prefix); };
    options.move_failure_prefix = "unable to atomically replace workspace file: ";
    options.refuses_linked_folder = true;
    return options;
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    const auto parent = target.parent_path();
    if (parent.empty()) return fail("workspace file has no parent");
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail(error.message());
    return orvel::replace_file_atomically(target, bytes, replace_options_for(target));
}

}  // namespace artifacts

}  // namespace orvel
