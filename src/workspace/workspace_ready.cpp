/*
 * Holds the single definition of the flag its header declares.
 */
#include "workspace/workspace_ready.h"

namespace orvel {

std::atomic<bool> workspace_ready{false};

}  // namespace orvel
