#include "quarn/quarn_command_state.h"

#include "account/memory_authorization.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

Result<std::shared_ptr<QuarnCommandState>> create_quarn_state(const std::filesystem::path& root,
                                                              std::shared_ptr<MemoryCommandState> memory) {
    auto state = std::make_shared<QuarnCommandState>();
    state->workspace_root = root;
    state->memory = memory;
    state->runtime = std::make_shared<const quarn::QuarnRuntimeContext>(
        TRY(quarn::prepare_quarn_runtime(root, std::move(memory))));
    return state;
}

Status open_quarn_store_for_session(QuarnCommandState& state, const AccountAuthority& authority) {
    TRY(quarn::open_quarn_store_for_session(quarn::quarn_runtime_context(state), authority));
    return {};
}

Status cancel_active_quarn_runs_for_authority_change(QuarnCommandState& state, const AccountAuthority& authority) {
    // The leaving account's store opens only for a session that still proves it.
    // Without one its runs are not asked to stop here: each stops at its next
    // checkpoint, which sees the account gone, and the account change goes on, so
    // a dead session never keeps another account from this computer.
    if (state.requires_account_session && !require_memory_authorization(authority.active_account_ref)) return {};
    auto store = TRY(open_quarn_store(*make_quarn_shared_state(state.workspace_root), authority));
    // Each run's receipt is written by its cancellation request; the list itself is not needed.
    TRY(list_active_quarn_runs(store));
    return {};
}

}  // namespace orvel
