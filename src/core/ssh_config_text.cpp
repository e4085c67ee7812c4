#include "core/ssh_config_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/text.h"

namespace orvel {

std::string read_ssh_config_text() {
    const char* home = std::getenv("HOME");
    if (!home || std::string_view(home).empty()) return {};
    const std::string path = std::string(home) + "/.ssh/config";
    // Non-blocking, so opening a FIFO returns at once; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    struct stat info {};
    std::string text;
    bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::size_t>(info.st_size) <= kSshConfigTextMaxBytes;
    if (readable) {
        // Read to the end, not to st_size: the file may grow or shrink meanwhile.
        char buffer[16384];
        while (true) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                readable = false;
                break;
            }
            if (got == 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.size() > kSshConfigTextMaxBytes) {
                readable = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!readable || !is_valid_utf8(text)) return {};
    return text;
}

}  // namespace orvel
