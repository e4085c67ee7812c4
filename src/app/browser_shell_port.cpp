#include "app/browser_shell_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "core/text.h"
#include "workspace/atomic_file.h"

namespace orvel {
namespace {

// "65535" and a line end, with room for stray spaces.
constexpr std::size_t kLongestPortRecord = 16;

}  // namespace

std::filesystem::path browser_shell_port_record(const std::filesystem::path& root) {
    return root / "system" / "browser-shell-port";
}

std::optional<std::uint16_t> read_browser_shell_port(const std::filesystem::path& root) {
    // The record is a few digits. Only a regular file of that size is read: a
    // link is not followed, and a FIFO's open does not wait for a writer, so a
    // stray FIFO or a link to an endless device cannot hold or fill the start.
    const int fd = ::open(browser_shell_port_record(root).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    char buffer[kLongestPortRecord + 1];
    std::size_t length = 0;
    struct stat info {};
    bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::size_t>(info.st_size) <= kLongestPortRecord;
    while (readable && length < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readable = false;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // A file that grew past the size fstat saw is no record either.
    if (!readable || length > kLongestPortRecord) return std::nullopt;
    std::string_view digits = trim_unicode_whitespace(std::string_view(buffer, length));
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

Status remember_browser_shell_port(const std::filesystem::path& root, std::uint16_t port) {
    std::error_code error;
    if (!std::filesystem::is_directory(root / "system", error)) return {};
    if (read_browser_shell_port(root) == port) return {};
    AtomicReplaceOptions options;
    options.file_mode = 0600;
    return replace_file_atomically(browser_shell_port_record(root), std::to_string(port) + "\n", options);
}

}  // namespace orvel
