#include "session/local_account_restore.h"

#include "memory/memory_command_state.h"

namespace orvel {

std::vector<std::string> restore_local_account_after_failed_change(
    MemoryCommandState& memory, const AccountState& previous_state,
    const std::optional<AccountSessionSecret>& previous_session) {
    std::vector<std::string> failures;
    if (auto reset = reset_memory_command_state(memory); !reset) failures.push_back(std::move(reset).error());

    if (!previous_session) {
        if (auto deleted = delete_account_session_secret(); !deleted) failures.push_back(std::move(deleted).error());
        return failures;
    }

    if (auto stored = store_account_session_secret(*previous_session); !stored) {
        // Without its session the previous account's memory must stay locked.
        failures.push_back(std::move(stored).error());
        return failures;
    }
    if (!previous_state.signed_in) return failures;
    if (!previous_state.account_id || *previous_state.account_id < 1) {
        failures.emplace_back(kPreviousAccountWithoutDurableId);
        return failures;
    }
    if (auto switched = switch_memory_account_session(memory, *previous_state.account_id); !switched) {
        (void)reset_memory_command_state(memory);
        failures.push_back(std::move(switched).error());
    }
    return failures;
}

}  // namespace orvel
