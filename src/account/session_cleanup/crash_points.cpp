/*
 * Reads the environment on each call and ends the process without running exit handlers.
 */
#include "account/session_cleanup/crash_points.h"

#include <cstdlib>

#include <unistd.h>

namespace orvel {

void crash_point(std::string_view name) {
    const char* wanted = std::getenv(kCrashPointVariable);
    if (wanted && name == wanted) ::_exit(kCrashPointExitCode);
}

}  // namespace orvel
