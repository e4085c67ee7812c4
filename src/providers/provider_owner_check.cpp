/*
 * Pairs the active account's authority with its provider state, and refuses a state bound to no
 * owner or another one.
 */
#include "providers/provider_owner_check.h"

namespace orvel {

Result<ProviderOwnerCheck> check_provider_owner_matches_account(WorkspaceDatabase& db) {
    auto captured = TRY(capture_account_authority(db));
    // Being signed out is a success here, so callers must look at captured.authority themselves.
    if (!captured.authority) return ProviderOwnerCheck{ProviderState{}, std::move(captured)};
    auto state = TRY(read_provider_state(db, captured.authority->account_id));
    if (!state.owner_account_id) return fail(std::string(kProviderStateNotBound));
    if (*state.owner_account_id != captured.authority->account_id) return fail(std::string(kProviderStateOtherAccount));
    return ProviderOwnerCheck{std::move(state), std::move(captured)};
}

}  // namespace orvel
