/*
 * Opens the store under std::call_once, so concurrent first callers wait for one answer, and a
 * failed open is not retried.
 */
#include "vault/vault_secure_storage.h"

#include <mutex>

#include "platform/credential_store.h"

namespace orvel {

Status vault_secure_storage_status() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] { available = platform::credential_store()->open().has_value(); });
    if (!available) return fail("vault_secure_storage_unavailable");
    return {};
}

}  // namespace orvel
