/*
 * Moves bytes through a descriptor that the caller opened and still has to close, looping because
 * one system call may transfer only part of them.
 */
#include "pellion/pellion_file_bytes.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orvel {

Status write_pellion_fd_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        // A short write is normal for pipes and sockets, so the next round sends only what is
        // left.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::optional<std::string>> read_pellion_fd_bytes(int fd, std::size_t limit) {
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (count == 0) return std::optional<std::string>(std::move(content));
        content.append(buffer, static_cast<std::size_t>(count));
        // Checked after the append: exactly limit bytes still pass, and the content may overshoot
        // by one buffer before it is dropped.
        if (content.size() > limit) return std::optional<std::string>{};
    }
}

}  // namespace orvel
