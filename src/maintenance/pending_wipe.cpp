#include "maintenance/pending_wipe.h"

namespace orvel {

// Wipe scheduling is not built yet, so no marker can exist.
std::optional<std::string> finish_pending_wipe() { return std::nullopt; }

}  // namespace orvel
