/*
 * Looks up the current account authority first and reads the provider state stored under its
 * account id; without an authority it answers a fresh default built in memory.
 */
#include "providers/account_bound_provider_state.h"

#include "account/account_authority.h"
#include "core/time.h"

namespace orvel {

ProviderState default_provider_state() {
    ProviderState state;
    state.updated_at = now_rfc3339_utc();
    return state;
}

Result<ProviderState> read_account_bound_provider_state(WorkspaceDatabase& db) {
    auto authority = TRY(read_current_account_authority(db));
    if (!authority) return default_provider_state();
    return read_provider_state(db, authority->account_id);
}

}  // namespace orvel
