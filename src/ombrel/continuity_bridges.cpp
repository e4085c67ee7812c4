/*
 * Holds two process-wide bridge handles behind one mutex, and runs the legacy-data claim with a
 * key store built for that call. The first non-null handle fills a cell for good; a null one given
 * to an empty cell fails and leaves it open for a later install.
 */
#include "ombrel/continuity_bridges.h"

#include <mutex>

#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/schema/companion_legacy_claim.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

// Guards both cells below; take it for reads as well as writes.
std::mutex bridges_mutex;
std::shared_ptr<MemoryCommandState> memory_bridge;
std::shared_ptr<QuarnCommandState> quarn_bridge;

}  // namespace

Status install_memory_continuity_bridge(std::shared_ptr<MemoryCommandState> state) {
    std::lock_guard lock(bridges_mutex);
    // The first handle stays: a second install is harmless and keeps it.
    if (!memory_bridge) memory_bridge = std::move(state);
    if (!memory_bridge) return fail("unable to install canonical memory continuity bridge");
    return {};
}

std::shared_ptr<MemoryCommandState> installed_memory_continuity_bridge() {
    std::lock_guard lock(bridges_mutex);
    // Returns a copy made under the lock, so the caller shares ownership and can use the state
    // after the lock is released.
    return memory_bridge;
}

Status install_quarn_continuity_bridge(std::shared_ptr<QuarnCommandState> state) {
    std::lock_guard lock(bridges_mutex);
    if (!quarn_bridge) quarn_bridge = std::move(state);
    if (!quarn_bridge) return fail("unable to install Quarn continuity bridge");
    return {};
}

Status claim_ombrel_legacy_user_data(WorkspaceDatabase& db, const AccountAuthority& authority) {
    ContinuityDataKeyStore keys(platform::credential_store(), true);
    TRY(claim_ombrel_legacy_companion_data(db, authority, keys));
    return {};
}

}  // namespace orvel
