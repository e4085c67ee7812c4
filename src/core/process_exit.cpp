#include "core/process_exit.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/settings.h"

namespace orvel {
namespace {

std::atomic<bool> exiting{false};
// The launch clock's deadline on the steady clock (0: not begun).
std::atomic<std::chrono::steady_clock::rep> launch_clock_deadline{0};

// The stops of the jobs running now. The exit runs them under the mutex, so a
// job that ends meanwhile waits in its StopAtExit's end until its stop is done.
struct ExitStops {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> by_id;
};

// Never destroyed: a job may still end on its thread while the process ends.
ExitStops& exit_stops() {
    static auto* stops = new ExitStops;
    return *stops;
}

constexpr std::chrono::milliseconds kDefaultExitDeadline{10'000};
// A start that waits is itself on a busy machine: the leaving process's end, and
// its lock and port going with it, may come late on the deadline.
constexpr std::chrono::milliseconds kExitingProcessMargin{5'000};

}  // namespace

std::chrono::milliseconds exit_deadline() {
    return std::min(milliseconds_setting("ORVEL_EXIT_DEADLINE_MS").value_or(kDefaultExitDeadline), kLongestExitDeadline);
}

std::chrono::milliseconds exiting_process_patience() { return exit_deadline() + kExitingProcessMargin; }

void begin_launch_clock(std::chrono::steady_clock::time_point deadline) {
    launch_clock_deadline.store(deadline.time_since_epoch().count());
}

std::chrono::steady_clock::time_point launch_deadline() {
    const auto deadline = launch_clock_deadline.load();
    if (deadline == 0) return std::chrono::steady_clock::now() + exiting_process_patience();
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline));
}

std::chrono::milliseconds launch_time_left() {
    const auto left = launch_deadline() - std::chrono::steady_clock::now();
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

bool mark_process_exiting() {
    auto& stops = exit_stops();
    std::lock_guard guard(stops.mutex);
    if (exiting.exchange(true)) return false;
    for (auto& [id, stop] : stops.by_id) stop();
    stops.by_id.clear();
    return true;
}

bool is_process_exiting() { return exiting.load(); }

StopAtExit::StopAtExit(std::function<void()> stop, AfterMark after_mark) {
    auto& stops = exit_stops();
    std::lock_guard guard(stops.mutex);
    if (!stop) return;
    if (exiting.load()) {
        if (after_mark == AfterMark::stopped) stop();
        return;
    }
    id_ = stops.next_id++;
    stops.by_id.emplace(id_, std::move(stop));
}

StopAtExit::~StopAtExit() {
    if (id_ == 0) return;
    auto& stops = exit_stops();
    std::lock_guard guard(stops.mutex);
    stops.by_id.erase(id_);
}

}  // namespace orvel
