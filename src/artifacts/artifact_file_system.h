/*
 * Owns a POSIX descriptor through a move-only class, and turns error numbers and failed path
 * lookups into failed results that carry the system's text.
 */
#pragma once
// What the artifact file operations share: an open descriptor closed when it
// goes out of scope, the system's text for an error number, canonical paths.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/result.h"

namespace orvel {

class ArtifactFileDescriptor {
public:
    explicit ArtifactFileDescriptor(int fd = -1) : fd_(fd) {}
    ArtifactFileDescriptor(ArtifactFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ArtifactFileDescriptor& operator=(ArtifactFileDescriptor&& other) noexcept {
        if (this != &other) {
            // The descriptor held so far is closed before the other's is taken, or it would leak.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ArtifactFileDescriptor(const ArtifactFileDescriptor&) = delete;
    ArtifactFileDescriptor& operator=(const ArtifactFileDescriptor&) = delete;
    ~ArtifactFileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // Back to -1, so that a second reset or the destructor does not close a number the system
        // may have handed out again.
        fd_ = -1;
    }

private:
    int fd_;
};

inline std::string artifact_os_error_text(int code) { return std::system_category().message(code); }

// The default is evaluated at the call, so call this before anything else can change errno.
inline std::unexpected<std::string> artifact_os_failure(int code = errno) { return fail(artifact_os_error_text(code)); }

// The path must exist, since std::filesystem::canonical fails otherwise.
inline Result<std::filesystem::path> artifact_canonical_path(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return fail(error.message());
    return canonical;
}

}  // namespace orvel
