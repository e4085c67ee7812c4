#pragma once
// Finishing a "wipe everything" that was scheduled before the last exit.
#include <optional>
#include <string>

namespace orvel {

// Nothing when no wipe is pending; otherwise the completion notice or the text
// saying why the previous workspace could not be removed. Never fails.
std::optional<std::string> finish_pending_wipe();

}  // namespace orvel
