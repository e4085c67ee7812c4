#include "memory/memory_command_state.h"

namespace orvel {

Result<std::shared_ptr<MemoryCommandState>> create_memory_command_state(
    std::filesystem::path memory_folder, std::filesystem::path database_path, std::string device_id,
    std::string runtime_id, AuthorityTransitionLocker lock_authority_transition, MemoryAuthorizationCallback authorize) {
    if (device_id.empty() || runtime_id.empty()) return fail("memory principal requires a device id and a runtime id");
    auto state = std::make_shared<MemoryCommandState>();
    state->memory_folder = std::move(memory_folder);
    state->database_path = std::move(database_path);
    state->device_id = std::move(device_id);
    state->runtime_id = std::move(runtime_id);
    state->lock_authority_transition = std::move(lock_authority_transition);
    state->authorize = std::move(authorize);
    return state;
}

Status switch_memory_account_session(MemoryCommandState& state, std::int64_t account_id) {
    if (account_id < 1) return fail("memory account authority requires a positive Vaskerune account id");
    std::lock_guard lock(state.mutex);
    state.active_account_id = account_id;
    return {};
}

Status reset_memory_command_state(MemoryCommandState& state) {
    std::lock_guard lock(state.mutex);
    state.active_account_id.reset();
    return {};
}

// The memory store is not built yet, so there is no legacy memory to claim.
Status claim_legacy_memory_for_account(MemoryCommandState&, std::string_view) { return {}; }

}  // namespace orvel
