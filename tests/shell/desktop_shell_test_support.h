#pragma once
// Script evaluation for the desktop-shell tests: the answer as text, or a marked
// error, so a failed evaluation shows in the assertion that compares it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "fixtures/wait_until.h"
#include "platform/shell/desktop_shell.h"

namespace orvel::platform {

// Evaluates a script in a window and waits for its text.
inline std::string evaluate(DesktopShell& shell, std::string_view label, std::string script) {
    std::optional<Result<std::string>> result;
    shell.evaluate_script(label, std::move(script), [&](Result<std::string> value) { result = std::move(value); });
    shell.pump_until_for_testing([&] { return result.has_value(); }, testing::kPatience);
    if (!result) return "<no answer>";
    return *result ? **result : "<error: " + result->error() + ">";
}

// The standard error stream sent to a file while it lives, so a case can wait for a
// line the shell writes (a refusal) instead of for a time; what it caught goes on to
// the real stream at the end.
class StandardErrorWatch {
public:
    explicit StandardErrorWatch(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    ~StandardErrorWatch() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        const auto caught = text();
        std::fwrite(caught.data(), 1, caught.size(), stderr);
    }
    StandardErrorWatch(const StandardErrorWatch&) = delete;
    StandardErrorWatch& operator=(const StandardErrorWatch&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // How many lines so far start with `prefix`.
    std::size_t lines_starting(std::string_view prefix) const {
        std::istringstream lines(text());
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) count += line.starts_with(prefix);
        return count;
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace orvel::platform
