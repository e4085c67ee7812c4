#include "teams/teams_state_access.h"

#include <algorithm>

#include "teams/teams_state.h"
#include "teams/teams_state_store.h"
#include "workspace/workspace_paths.h"

namespace orvel {

PoisonableMutex& teams_state_mutex() {
    static PoisonableMutex mutex("Teams state");
    return mutex;
}

Result<TeamsAuthorityFrame> enter_teams_frame() {
    auto root = TRY(resolve_workspace_root());
    auto guard = TRY(lock_account_authority_transition());
    auto database = TRY(open_workspace_db(root));
    auto authority = TRY(require_account_authority(database));
    return TeamsAuthorityFrame{std::move(database), std::move(authority)};
}

Status leave_teams_frame(TeamsAuthorityFrame& frame) {
    auto guard = TRY(lock_account_authority_transition());
    return require_unchanged_account_authority(frame.database, frame.authority);
}

Result<bool> is_host_dispatch_acknowledged(const std::optional<std::string>& ssh_host) {
    auto lock = teams_state_mutex().lock();
    if (!lock) return fail("Teams state coordination is unavailable.");
    auto frame = TRY(enter_teams_frame());
    auto state = TRY(load_teams_state(frame.database, frame.authority.active_account_ref));
    TRY(leave_teams_frame(frame));
    const auto key = dispatch_host_key(ssh_host);
    return std::ranges::any_of(state.dispatch_acknowledgments,
                               [&](const HostDispatchAcknowledgment& entry) { return entry.host_key == key; });
}

}  // namespace orvel
