#include "teams/teams_state_access.h"

#include <algorithm>

#include "teams/teams_state_store.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// Where the workspace is set up (folders, database, module schemas) once per
// root before the account is read. The workspace area owns that set-up; until
// it offers it, the frame opens the database as it finds it.
Status set_up_teams_workspace(const std::filesystem::path&) { return {}; }

}  // namespace

PoisonableMutex& teams_state_mutex() {
    static PoisonableMutex mutex("Teams state");
    return mutex;
}

Result<TeamsState> run_teams_state_operation(const TeamsStateOperation& operation) {
    auto coordination = teams_state_mutex().lock();
    if (!coordination) return fail("Teams state coordination is unavailable.");
    TRY(set_up_teams_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto transition = TRY(lock_account_authority_transition());
    auto database = TRY(open_workspace_db(root));
    const auto authority = TRY(require_account_authority(database));
    auto result = operation(database, authority);
    TRY(require_unchanged_account_authority(database, authority));
    return result;
}

Result<bool> is_host_dispatch_acknowledged(const std::optional<std::string>& ssh_host) {
    const auto state = TRY(run_teams_state_operation(
        [](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
            return load_teams_state(database, authority.active_account_ref);
        }));
    const auto key = dispatch_host_key(ssh_host);
    return std::ranges::any_of(state.dispatch_acknowledgments,
                               [&](const HostDispatchAcknowledgment& entry) { return entry.host_key == key; });
}

}  // namespace orvel
