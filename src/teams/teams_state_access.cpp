/*
 * Runs one operation at a time on the signed-in account's state, and answers the dispatch question
 * through that same frame.
 */
#include "teams/teams_state_access.h"

#include <algorithm>

#include "teams/teams_state_store.h"
#include "workspace/workspace_paths.h"

namespace orvel {

PoisonableMutex& teams_state_mutex() {
    static PoisonableMutex mutex("Teams state");
    return mutex;
}

Result<TeamsState> run_teams_state_operation(const WorkspaceSetUp& set_up, const TeamsStateOperation& operation) {
    auto coordination = teams_state_mutex().lock();
    if (!coordination) return fail("Teams state coordination is unavailable.");
    TRY(set_up(TRY(resolve_workspace_root())));
    // Resolved afresh once set-up is done, so the database opens at the root as it stands now.
    const auto root = TRY(resolve_workspace_root());
    // Declared before the database, so on every return the connection is destroyed first, while
    // both locks are still held.
    auto transition = TRY(lock_account_authority_transition());
    auto database = TRY(open_workspace_db(root));
    const auto authority = TRY(require_account_authority(database));
    auto result = operation(database, authority);
    TRY(require_unchanged_account_authority(database, authority));
    return result;
}

Result<bool> is_host_dispatch_acknowledged(const WorkspaceSetUp& set_up, const std::optional<std::string>& ssh_host) {
    const auto state = TRY(run_teams_state_operation(set_up,
        [](WorkspaceDatabase& database, const AccountAuthority& authority) -> Result<TeamsState> {
            return load_teams_state(database, authority.active_account_ref);
        }));
    // " Dev-Box " becomes "ssh:dev-box" and matches only an entry with exactly that key. An
    // account with nothing stored gives false, while a failed load has already returned its error.
    const auto key = dispatch_host_key(ssh_host);
    return std::ranges::any_of(state.dispatch_acknowledgments,
                               [&](const HostDispatchAcknowledgment& entry) { return entry.host_key == key; });
}

}  // namespace orvel
