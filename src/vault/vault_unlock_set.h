#pragma once
// Which owners have unlocked the vault in this process: keys "<ref>:<revision>",
// in memory only. Not a security boundary: unlocking asks for no secret, it gates
// the screens that manage or reveal entries. A new authority revision is locked.
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace orvel {

// "vault_owner_lock_unavailable" once the set's mutex is poisoned.
Result<bool> is_vault_owner_unlocked(std::string_view account_ref, std::int64_t authority_revision);
Status set_vault_owner_unlocked(std::string_view account_ref, std::int64_t authority_revision, bool unlocked);

// For tests: locks every owner again.
void reset_vault_unlock_set_for_testing();

}  // namespace orvel
