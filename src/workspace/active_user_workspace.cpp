#include "workspace/active_user_workspace.h"

#include <system_error>

#include "workspace/active_user_profile_id.h"

namespace orvel {

Result<std::filesystem::path> resolve_active_user_workspace(const std::filesystem::path& app_data_dir) {
    const auto users = app_data_dir / "users";
    std::error_code error;
    std::filesystem::create_directories(users, error);
    if (error) return fail("Unable to create the users folder: " + error.message());
    const auto workspace = users / "default";
    std::filesystem::create_directories(workspace, error);
    if (error) return fail("Unable to create the active user workspace: " + error.message());
    set_active_user_profile_id("default");
    return workspace;
}

}  // namespace orvel
