#pragma once
// The workspace folder of the active user profile.
#include <filesystem>

#include "core/result.h"

namespace orvel {

// The folder the profile registry names for this process (resolved once).
Result<std::filesystem::path> resolve_active_user_workspace(const std::filesystem::path& app_data_dir);

}  // namespace orvel
