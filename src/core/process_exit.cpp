#include "core/process_exit.h"

#include <atomic>
#include <charconv>
#include <string>

#include "core/settings.h"

namespace orvel {
namespace {

std::atomic<bool> exiting{false};

constexpr std::chrono::milliseconds kDefaultExitDeadline{10'000};
// A start that waits is itself on a busy machine: the leaving process's end, and
// its lock and port going with it, may come late on the deadline.
constexpr std::chrono::milliseconds kExitingProcessMargin{5'000};

}  // namespace

std::chrono::milliseconds exit_deadline() {
    const std::string text = setting_or("ORVEL_EXIT_DEADLINE_MS", "");
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1)
        return kDefaultExitDeadline;
    return std::chrono::milliseconds(value);
}

std::chrono::milliseconds exiting_process_patience() { return exit_deadline() + kExitingProcessMargin; }

bool mark_process_exiting() { return !exiting.exchange(true); }

bool is_process_exiting() { return exiting.load(); }

}  // namespace orvel
