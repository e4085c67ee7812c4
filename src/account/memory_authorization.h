#pragma once
// The one proof that the user's memory may be opened or changed: the account really
// signed in, with a stored session that could still be renewed. Writes nothing and
// makes no network call. Callers hold the account-authority transition lock around
// the check and the work that depends on it.
#include <cstdint>
#include <string_view>

#include "account/account_state.h"
#include "core/result.h"
#include "core/time.h"

namespace orvel {

// Errors begin "memory authorization denied: ", except the workspace root, database
// and account-state errors, which are passed on unchanged.
Status require_memory_authorization(std::string_view account_ref, const Clock& clock = system_clock());

// The final step: the session, the account state and the reference name one account.
Status check_memory_account_unchanged(std::int64_t session_account_id, const AccountState& state,
                                      std::string_view account_ref);

}  // namespace orvel
