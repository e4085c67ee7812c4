#include "quarn/quarn_command_state.h"

#include "account/memory_authorization.h"

namespace orvel {

Result<std::shared_ptr<QuarnCommandState>> create_quarn_state(const std::filesystem::path& root,
                                                              std::shared_ptr<MemoryCommandState> memory) {
    auto state = std::make_shared<QuarnCommandState>();
    state->workspace_root = root;
    state->memory = std::move(memory);
    return state;
}

// Only the session proof the store demands is checked here; the store itself is not opened yet.
Status open_quarn_store_for_session(QuarnCommandState& state, const AccountAuthority& authority) {
    if (state.requires_account_session) TRY(require_memory_authorization(authority.active_account_ref));
    return {};
}

// Runs are not created yet, so no run can be active.
Status cancel_active_quarn_runs_for_authority_change(QuarnCommandState&, const AccountAuthority& authority) {
    if (authority.account_id < 1) return fail("Quarn requires a canonical captured account authority");
    return {};
}

}  // namespace orvel
