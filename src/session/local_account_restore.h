#pragma once
// Putting the previous local account back after a sign-in, sign-out or reconnect
// whose local change failed: the memory session and the stored account session.
// The database needs nothing: the failed transaction left it as it was.
#include <optional>
#include <string>
#include <vector>

#include "account/account_session.h"
#include "account/account_state.h"

namespace orvel {

struct MemoryCommandState;

inline constexpr std::string_view kPreviousAccountWithoutDurableId =
    "previous signed-in account had no durable account id; memory remains locked";

// In order: empty the memory command state; with a previous session, store it again
// (stop there when that fails) and, when the previous state was signed in, switch the
// memory session back to its account; without one, delete the stored session.
// Returns one failure text per step that failed; empty when everything was restored.
std::vector<std::string> restore_local_account_after_failed_change(
    MemoryCommandState& memory, const AccountState& previous_state,
    const std::optional<AccountSessionSecret>& previous_session);

}  // namespace orvel
