#pragma once
// Whether this process has brought the workspace up: set by the setup hook, read
// by the commands that must not run before it.
#include <atomic>

namespace orvel {

// False until the setup hook completes; false in repair mode. Account commands
// and the clean-up worker refuse while it is false.
extern std::atomic<bool> workspace_ready;

}  // namespace orvel
