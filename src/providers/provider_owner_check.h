#pragma once
// The provider state of the active account, read together with the authority it
// belongs to, for operations that change the account.
#include "account/account_authority.h"
#include "core/result.h"
#include "providers/provider_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ProviderOwnerCheck {
    ProviderState state;  // the unconfigured state without owner when nobody is signed in
    CapturedAccountAuthority captured;
};

// Fails when the stored state has no owner or another owner than the active account;
// capture and read errors are passed on unchanged.
Result<ProviderOwnerCheck> check_provider_owner_matches_account(WorkspaceDatabase& db);

}  // namespace orvel
