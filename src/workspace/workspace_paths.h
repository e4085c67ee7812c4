#pragma once
// Where the workspace lives: the application data folder and the workspace root.
#include <filesystem>

#include "core/result.h"

namespace orvel {

// The user's data folder with "com.vaskerune.orvelos"/"ORVEL_OS" appended:
// $XDG_DATA_HOME, else ~/.local/share, else (local) $XDG_STATE_HOME, else
// ~/.local/state. Empty or relative values count as unset. Creates nothing.
// Failure: "Unable to resolve application data directory".
Result<std::filesystem::path> resolve_app_data_dir();

// ORVEL_OS_WORKSPACE_ROOT when it is valid UTF-8 and not blank (trimmed of
// Unicode white space, not checked further), else the active user's
// workspace under resolve_app_data_dir().
Result<std::filesystem::path> resolve_workspace_root();

}  // namespace orvel
