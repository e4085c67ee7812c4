#pragma once
// Which workspace roots this process has already brought up to date.
#include <filesystem>
#include <functional>

#include "core/result.h"

namespace orvel {

// Runs `set_up` once per workspace root per process and returns its result;
// later calls for the same root (by canonical path) return at once while the
// root's system/orvel.db is still the file the set-up left. A database removed
// or replaced by another file is set up again, and a failed set-up is not
// remembered. Calls wait for one another, so a root is never set up twice at once.
Status run_workspace_setup_once(const std::filesystem::path& root, const std::function<Status()>& set_up);

}  // namespace orvel
