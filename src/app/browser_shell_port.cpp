#include "app/browser_shell_port.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "core/text.h"
#include "workspace/atomic_file.h"

namespace orvel {

std::filesystem::path browser_shell_port_record(const std::filesystem::path& root) {
    return root / "system" / "browser-shell-port";
}

std::optional<std::uint16_t> read_browser_shell_port(const std::filesystem::path& root) {
    std::ifstream in(browser_shell_port_record(root), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    if (text.size() > 16) return std::nullopt;
    std::string_view digits = trim_unicode_whitespace(text);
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
