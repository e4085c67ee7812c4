/*
 * Builds the shared host object around a loaded store and hands out locked access to that store
 * for the signed-in account. An operation opens an access object, which collects the account locks
 * and then the state lock, looks up sessions through it and saves edits through its change method.
 * Dropping the object releases what it holds, so a step that fails while opening also unlocks
 * everything taken so far.
 */
#include "pellion/pellion_runtime.h"

#include "account/account_authority.h"
#include "memory/memory_command_state.h"
#include "workspace/workspace_db.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_stops.h"

namespace orvel {

Result<PoisonableMutex::Guard> lock_pellion(PoisonableMutex& mutex, std::string_view poisoned_text) {
    auto guard = mutex.lock();
    if (!guard) return fail(std::string(poisoned_text));
    return guard;
}

Status require_pellion_account_authority(PellionRuntime& runtime) {
    auto db = TRY(open_workspace_db(runtime.workspace_root));
    TRY(require_account_authority(db));
    return {};
}

std::shared_ptr<PellionRuntime> assemble_pellion_runtime(const std::filesystem::path& root,
                                                         std::shared_ptr<MemoryCommandState> memory,
                                                         PellionStore store) {
    auto runtime = std::make_shared<PellionRuntime>();
    runtime->workspace_root = root;
    runtime->paths = pellion_state_paths(root);
    runtime->memory = std::move(memory);
    runtime->store = std::move(store);
    // Replaces the default turn host, which was built with an empty path, so the paths must be
    // filled in first.
    runtime->turns = new_pellion_turn_host(runtime->paths.state_file);
    return runtime;
}

Result<std::shared_ptr<PellionRuntime>> create_pellion_runtime(const std::filesystem::path& root,
                                                               std::shared_ptr<MemoryCommandState> memory) {
    // The store is opened before a host exists, so a failed startup returns the error and no
    // half-built host.
    auto store = TRY(open_pellion_state_at_startup(pellion_state_paths(root)));
    return assemble_pellion_runtime(root, std::move(memory), std::move(store));
}

// Turns now start runtimes: none may outlive the app, so the exit ends them too.
void stop_pellion_runtime(PellionRuntime& runtime) { stop_pellion_runtime_at_exit(runtime); }

Status stop_pellion_for_account_authority_change(PellionRuntime& runtime, std::string_view account_ref) {
    TRY(stop_pellion_turns_for_account_authority_change(runtime, account_ref));
    return {};
}

Result<std::uint64_t> current_pellion_account_generation(PellionRuntime& runtime, std::string_view account_ref) {
    auto guard = TRY(lock_pellion(runtime.generation_lock, pellion_poisoned::generation));
    // The entry is created on first use, as the stop raises it from there.
    return runtime.account_generations[std::string(account_ref)];
}

// The pointer leads into the shared store: use it only while the state lock is held, and look it
// up again after a failed change, which replaces the whole store.
Result<SessionRecord*> PellionAccountAccess::session(std::string_view session_id) {
    auto& sessions = runtime_->store.sessions;
    const auto found = sessions.find(std::string(session_id));
    if (found == sessions.end() || found->second.owner_account_ref != account_ref_)
        return fail("Pellion session was not found.");
    return &found->second;
}

Status PellionAccountAccess::change(const std::function<Status(PellionStore&)>& change) {
    auto& store = runtime_->store;
    auto copy = store;
    // The callback edits the live store, not the copy, so its edits are already in memory when the
    // save runs.
    auto changed = change(store);
    if (changed) changed = save_pellion_state(runtime_->paths.state_file, store);
    if (!changed) store = std::move(copy);
    return changed;
}

Status PellionAccountAccess::relock_state() {
    // Does nothing when the lock is still held. After a real release other writers may have
    // altered the store, so earlier session pointers must be fetched again.
    if (!state_) state_.emplace(TRY(lock_pellion(runtime_->state_lock, pellion_poisoned::state)));
    return {};
}

Result<PellionAccountAccess> open_pellion_account_access(PellionRuntime& runtime) {
    if (!runtime.memory) return fail("memory authorization denied: no active authenticated Vaskerune account");
    auto& memory = *runtime.memory;
    PellionAccountAccess access;
    access.runtime_ = &runtime;
    if (memory.lock_authority_transition) {
        auto transition = memory.lock_authority_transition();
        if (!transition) return fail(std::move(transition).error());
        access.transition_.emplace(std::move(*transition));
    }
    // This is a plain mutex with a separate poison flag, which is read once the mutex is held.
    access.memory_ = std::unique_lock<std::mutex>(memory.mutex);
    // A memory operation that failed abnormally may have left the session half-changed.
    if (memory.is_poisoned.load()) return fail(std::string(memory_state_poisoned_text));
    if (!memory.active_account_id)
        return fail("memory authorization denied: no active authenticated Vaskerune account");
    // Account id 42 gives "account.42", the form that session owners are compared with.
    access.account_ref_ = "account." + std::to_string(*memory.active_account_id);
    if (memory.authorize) TRY(memory.authorize(access.account_ref_));
    access.state_.emplace(TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state)));
    TRY(load_pellion_state(runtime.paths.state_file, runtime.store, access.account_ref_));
    return access;
}

Result<PellionAccountAccess> open_pellion_session_access(PellionRuntime& runtime) {
    // Runs before any host lock is taken, so a refusal here leaves nothing to release.
    TRY(require_pellion_account_authority(runtime));
    return open_pellion_account_access(runtime);
}

}  // namespace orvel
