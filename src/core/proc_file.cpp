/*
 * Reads in chunks until a read returns zero bytes, so the file's size is never needed beforehand.
 */
#include "core/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvel {

std::optional<std::string> read_proc_file(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string text;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ::close(file);
            // Text gathered before the failure is dropped, so a caller never takes part of a file
            // for the whole.
            return std::nullopt;
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(file);
    return text;
}

}  // namespace orvel
