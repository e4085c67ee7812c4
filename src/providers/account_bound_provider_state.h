#pragma once
// The provider setup that belongs to the signed-in account.
#include "core/result.h"
#include "providers/provider_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Unconfigured, without owner, updated now. A value only; nothing is stored.
ProviderState default_provider_state();

// The signed-in account's provider state, or default_provider_state() when
// nobody is signed in. Authority and provider read errors pass through unchanged.
Result<ProviderState> read_account_bound_provider_state(WorkspaceDatabase& db);

}  // namespace orvel
