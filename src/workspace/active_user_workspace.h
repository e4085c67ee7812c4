#pragma once
// The workspace folder of the active user profile.
#include <filesystem>

#include "core/result.h"

namespace orvel {

// app_data_dir/users/default, created when missing; records "default" as the
// active profile id.
// Errors: "Unable to create the users folder: " or
// "Unable to create the active user workspace: " followed by the cause.
Result<std::filesystem::path> resolve_active_user_workspace(const std::filesystem::path& app_data_dir);

}  // namespace orvel
