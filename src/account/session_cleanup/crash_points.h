#pragma once
// Named checkpoints where a crash test stops the process abruptly. The process ends
// with _exit(kCrashPointExitCode) when ORVEL_TEST_CRASH_POINT names the checkpoint;
// otherwise nothing happens. Only the user's own environment can ask for it.
#include <string_view>

namespace orvel {

inline constexpr const char* kCrashPointVariable = "ORVEL_TEST_CRASH_POINT";
inline constexpr int kCrashPointExitCode = 86;

void crash_point(std::string_view name);

}  // namespace orvel
