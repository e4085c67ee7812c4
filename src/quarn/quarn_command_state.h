#pragma once
// The shared state of the Quarn commands.
#include <filesystem>
#include <memory>

#include "account/account_authority.h"
#include "core/result.h"

namespace orvel {

struct MemoryCommandState;
namespace quarn {
struct QuarnRuntimeContext;
}

struct QuarnCommandState {
    std::filesystem::path workspace_root;
    std::shared_ptr<MemoryCommandState> memory;
    // A store is opened only for an account whose session proves memory authorization.
    bool requires_account_session = true;
    // The context the start prepared; every command's context is a copy of it.
    std::shared_ptr<const quarn::QuarnRuntimeContext> runtime;
};

// Prepares the Quarn runtime (its folder, its migrations) and holds its context.
Result<std::shared_ptr<QuarnCommandState>> create_quarn_state(const std::filesystem::path& root,
                                                              std::shared_ptr<MemoryCommandState> memory);

// Opens the account's Quarn store and closes it again at once: the opening's
// start-up work (defaults, sealing, claims, recovery of interrupted runs) is done.
Status open_quarn_store_for_session(QuarnCommandState& state, const AccountAuthority& authority);

// When the account changes: opens the leaving account's store for the authority
// captured under the transition lock and requests the cancellation of its queued,
// running and cancelling runs. The store is opened only after the session proof of
// every opening; a session that fails it leaves the store closed and the runs to
// their own checkpoints, so an expired session never keeps an account from being
// replaced.
Status cancel_active_quarn_runs_for_authority_change(QuarnCommandState& state, const AccountAuthority& authority);

}  // namespace orvel
