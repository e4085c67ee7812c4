#pragma once
// The compact JSON answers of the vault commands, keys in their fixed order.
// No encoder writes a locator, a digest or a request hash.
#include <string>

#include "vault/vault_entry_records.h"

namespace orvel {

std::string encode_vault_entry_view(const VaultEntry& entry);
std::string encode_vault_snapshot(const VaultSnapshot& snapshot);
std::string encode_vault_mutation_result(const VaultMutationResult& result);
// Wipes the secret's bytes in `revealed` once its text is written.
std::string encode_vault_reveal_result(VaultRevealedSecret& revealed);
std::string encode_vault_lock_state(bool unlocked);

}  // namespace orvel
