/*
 * Forwards to the profile area's resolver, so callers here need not include its header.
 */
#include "workspace/active_user_workspace.h"

#include "user_profiles/active_profile_workspace.h"

namespace orvel {

Result<std::filesystem::path> resolve_active_user_workspace(const std::filesystem::path& app_data_dir) {
    return resolve_active_profile_workspace(app_data_dir);
}

}  // namespace orvel
