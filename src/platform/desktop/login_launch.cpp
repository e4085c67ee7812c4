/*
 * Registers the program for launch at login by writing, reading and removing one desktop entry
 * file. Each operation resolves the entry's path afresh from the environment, so nothing about the
 * registration is cached in the object. Enabling builds the text first, writes it to a staged file
 * and renames that over the entry. Failures come back as results carrying a full sentence.
 */
#include "platform/desktop/login_launch.h"

#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvel::platform {
namespace {

// One Exec argument, quoted by the desktop entry rules when it needs it; the
// string-level escape doubles each backslash once more.
std::string exec_argument(std::string_view argument) {
    // One of these characters anywhere puts the whole argument in double quotes: a path with a
    // space is quoted, /usr/bin/app stays bare.
    constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    bool needs_quotes = argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    for (char c : argument) {
        // A single percent sign would start a field code such as %f, so 50% is written as 50%%.
        if (c == '%') {
            out += "%%";
        } else if (needs_quotes && (c == '"' || c == '`' || c == '$')) {
            // Two backslashes go before the character. String decoding reduces them to one, which
            // then escapes the character inside the quotes.
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            // Within quotes one backslash becomes four: string decoding leaves two, and unquoting
            // leaves one.
            out += needs_quotes ? "\\\\\\\\" : "\\\\";
        } else {
            out += c;
        }
    }
    return needs_quotes ? "\"" + out + "\"" : out;
}

class XdgAutostartLoginLaunch final : public LoginLaunch {
public:
    XdgAutostartLoginLaunch(std::string application_id, std::filesystem::path program)
        : application_id_(std::move(application_id)), program_(std::move(program)) {}

    Result<bool> is_registered() override {
        auto entry = TRY(entry_path());
        std::ifstream file(entry);
        if (!file) {
            if (errno == ENOENT) return false;
            std::error_code ec;
            // A second look tells a missing entry, which is a plain "no", from one that exists but
            // cannot be opened.
            if (!std::filesystem::exists(entry, ec) && !ec) return false;
            return fail("Unable to read the login launch entry: " + errno_text(errno));
        }
        std::string line;
        bool in_main_group = false;
        while (std::getline(file, line)) {
            // Each group header switches the flag, so a Hidden=true under another group, such as
            // an action, does not count.
            if (!line.empty() && line.front() == '[') in_main_group = line == "[Desktop Entry]";
            else if (in_main_group && line == "Hidden=true") return false;
        }
        // The loop also ends on a read error, which must not pass for a registered entry.
        if (file.bad()) return fail("Unable to read the login launch entry.");
        return true;
    }

    Status enable() override {
        auto entry = TRY(entry_path());
        // The text is made before the disk is touched, so a refused program path leaves an
        // existing entry unchanged.
        auto text = TRY(autostart_entry_text(program_));
        std::error_code ec;
        std::filesystem::create_directories(entry.parent_path(), ec);
        if (ec) return fail("Unable to create the autostart folder: " + ec.message());
        // The staged file sits in the entry's own folder because rename replaces atomically only
        // within one file system. The process id keeps two processes from sharing a staged name.
        auto staged = entry;
        staged += ".tmp-" + std::to_string(::getpid());
        int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return fail("Unable to write the login launch entry: " + errno_text(errno));
        std::string_view rest = text;
        while (!rest.empty()) {
            // A write may take only part of the text: if 120 of 200 bytes go out, the next round
            // sends the remaining 80.
            ssize_t written = ::write(fd, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // Saved first, as close and unlink can overwrite errno.
                int code = errno;
                ::close(fd);
                ::unlink(staged.c_str());
                return fail("Unable to write the login launch entry: " + errno_text(code));
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        // The data reaches the disk before the rename, so that a crash does not leave the entry's
        // name on incomplete content.
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            ::unlink(staged.c_str());
            return fail("Unable to write the login launch entry: " + errno_text(errno));
        }
        if (::rename(staged.c_str(), entry.c_str()) != 0) {
            int code = errno;
            ::unlink(staged.c_str());
            return fail("Unable to write the login launch entry: " + errno_text(code));
        }
        return {};
    }

    Status disable() override {
        auto entry = TRY(entry_path());
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            return fail("Unable to remove the login launch entry: " + errno_text(errno));
        return {};
    }

private:
    Result<std::filesystem::path> entry_path() const {
        return TRY(autostart_folder()) / (application_id_ + ".desktop");
    }

    std::string application_id_;
    std::filesystem::path program_;
};

}  // namespace

Result<std::filesystem::path> autostart_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored like an unset one, and HOME is tried next.
    if (config && *config && config[0] == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    if (home && *home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
    return fail("Unable to resolve the autostart folder.");
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
    const std::string path = program.string();
    // A line break would end the Exec line and start another key. The empty path that
    // current_program_path returns on failure is refused here too.
    if (path.empty() || path.find_first_of("\r\n") != std::string::npos || !program.is_absolute())
        return fail("The program path cannot be written into a login launch entry.");
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=ORVEL OS\n"
        << "Comment=Starts ORVEL OS in the background at login\n"
        << "Exec=" << exec_argument(path) << " --background\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

std::unique_ptr<LoginLaunch> make_xdg_autostart_login_launch(std::string application_id,
                                                             std::filesystem::path program) {
    return std::make_unique<XdgAutostartLoginLaunch>(std::move(application_id), std::move(program));
}

std::filesystem::path current_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace orvel::platform
