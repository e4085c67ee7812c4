#pragma once
// The process's exit, once a quit is asked for: marked at once (off every loop a
// start-up may be busy on), and bounded, so a start that finds this process
// leaving knows how long to wait for it.
#include <chrono>
#include <cstdint>
#include <functional>

namespace orvel {

// How long an exit may run once marked before the process ends whatever still
// runs: ORVEL_EXIT_DEADLINE_MS (at least 1, at most kLongestExitDeadline), else 10 s.
inline constexpr std::chrono::milliseconds kLongestExitDeadline{60'000};
std::chrono::milliseconds exit_deadline();

// What a start gives a process of this program that is leaving: that exit's
// deadline and a margin for a busy machine.
std::chrono::milliseconds exiting_process_patience();

// The launch's one clock: every wait of a start on another process (a leaving
// holder, one that does not answer, the profile list's lock) ends by its
// deadline. Begun once by the launch's meeting; before that, each wait is
// given a whole patience from its own start.
void begin_launch_clock(std::chrono::steady_clock::time_point deadline);
std::chrono::steady_clock::time_point launch_deadline();
// What is left of it, never less than nothing.
std::chrono::milliseconds launch_time_left();

// Marks this process as exiting; true only for the call that marked it, which
// also runs the stops of the work running then (StopAtExit).
bool mark_process_exiting();
bool is_process_exiting();

// Held by a job that would keep the exit waiting (a child process, a transfer,
// a scan): `stop` runs once when the exit is marked, while the job still holds
// it, and asks the job to end (a cancel flag, a child's group). A job begun once
// the exit is marked is stopped at once, so nothing started then runs on to the
// exit's deadline; only the exit's own work (its sync) says it runs on. `stop`
// must be quick and must not wait for the job.
class StopAtExit {
public:
    enum class AfterMark { stopped, runs_on };
    explicit StopAtExit(std::function<void()> stop, AfterMark after_mark = AfterMark::stopped);
    ~StopAtExit();
    StopAtExit(const StopAtExit&) = delete;
    StopAtExit& operator=(const StopAtExit&) = delete;

private:
    std::uint64_t id_ = 0;
};

}  // namespace orvel
