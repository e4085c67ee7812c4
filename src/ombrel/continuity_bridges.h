#pragma once
// The process-wide continuity bridges of memory and Quarn, and the claim of
// pre-upgrade user data by the signed-in account.
#include <memory>

#include "account/account_authority.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MemoryCommandState;
struct QuarnCommandState;

// Once per process: a second install succeeds and keeps the first handle; only a
// cell left empty fails, with "unable to install canonical memory continuity bridge".
Status install_memory_continuity_bridge(std::shared_ptr<MemoryCommandState> state);
// The installed memory command state; none before start-up installed it.
std::shared_ptr<MemoryCommandState> installed_memory_continuity_bridge();
// Once per process; a second install keeps the first and succeeds. Without a
// state, and none installed: "unable to install Quarn continuity bridge".
Status install_quarn_continuity_bridge(std::shared_ptr<QuarnCommandState> state);

// Claims the pre-upgrade companion rows for this account when the claim row
// allows it (companion_legacy_claim.h), with the process-wide credential store.
Status claim_ombrel_legacy_user_data(WorkspaceDatabase& db, const AccountAuthority& authority);

}  // namespace orvel
