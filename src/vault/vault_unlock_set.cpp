/*
 * Keeps one process-wide set of unlocked owner keys behind a mutex; each public function takes the
 * lock, then tests, changes or clears the set.
 */
#include "vault/vault_unlock_set.h"

#include <set>
#include <string>

#include "core/poisonable_mutex.h"

namespace orvel {
namespace {

struct UnlockSet {
    PoisonableMutex mutex{"vault owner unlock set"};
    std::set<std::string, std::less<>> owners;
};

UnlockSet& unlock_set() {
    // Built on first use; C++ guarantees that concurrent first callers share one initialised
    // instance.
    static UnlockSet set;
    return set;
}

// Reference "acct" at revision 3 gives "acct:3", so revision 4 finds no key and counts as locked.
std::string owner_key(std::string_view account_ref, std::int64_t authority_revision) {
    return std::string(account_ref) + ":" + std::to_string(authority_revision);
}

}  // namespace

Result<bool> is_vault_owner_unlocked(std::string_view account_ref, std::int64_t authority_revision) {
    auto& set = unlock_set();
    auto guard = set.mutex.lock();
    if (!guard) return fail("vault_owner_lock_unavailable");
    return set.owners.contains(owner_key(account_ref, authority_revision));
}

Status set_vault_owner_unlocked(std::string_view account_ref, std::int64_t authority_revision, bool unlocked) {
    auto& set = unlock_set();
    auto guard = set.mutex.lock();
    if (!guard) return fail("vault_owner_lock_unavailable");
    // Repeating a call changes nothing: a second insert or an erase of a missing key has no
    // effect.
    if (unlocked)
        set.owners.insert(owner_key(account_ref, authority_revision));
    else
        set.owners.erase(owner_key(account_ref, authority_revision));
    return {};
}

void reset_vault_unlock_set_for_testing() {
    auto& set = unlock_set();
    if (auto guard = set.mutex.lock()) set.owners.clear();
}

}  // namespace orvel
