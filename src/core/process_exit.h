#pragma once
// The process's exit, once a quit is asked for: marked at once (off every loop a
// start-up may be busy on), and bounded, so a start that finds this process
// leaving knows how long to wait for it.
#include <chrono>

namespace orvel {

// How long an exit may run once marked before the process ends whatever still
// runs: ORVEL_EXIT_DEADLINE_MS (at least 1), else 10 s.
std::chrono::milliseconds exit_deadline();

// What a start gives a process of this program that is leaving: that exit's
// deadline and a margin for a busy machine.
std::chrono::milliseconds exiting_process_patience();

// Marks this process as exiting; true only for the call that marked it.
bool mark_process_exiting();
bool is_process_exiting();

}  // namespace orvel
