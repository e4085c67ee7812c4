#include "ombrel/continuity_bridges.h"

#include <mutex>

namespace orvel {
namespace {

std::mutex bridges_mutex;
std::shared_ptr<MemoryCommandState> memory_bridge;
std::shared_ptr<QuarnCommandState> quarn_bridge;

}  // namespace

Status install_memory_continuity_bridge(std::shared_ptr<MemoryCommandState> state) {
    std::lock_guard lock(bridges_mutex);
    if (memory_bridge || !state) return fail("unable to install canonical memory continuity bridge");
    memory_bridge = std::move(state);
    return {};
}

std::shared_ptr<MemoryCommandState> installed_memory_continuity_bridge() {
    std::lock_guard lock(bridges_mutex);
    return memory_bridge;
}

Status install_quarn_continuity_bridge(std::shared_ptr<QuarnCommandState> state) {
    std::lock_guard lock(bridges_mutex);
    if (!quarn_bridge) quarn_bridge = std::move(state);
    if (!quarn_bridge) return fail("unable to install Quarn continuity bridge");
    return {};
}

std::shared_ptr<QuarnCommandState> installed_quarn_continuity_bridge() {
    std::lock_guard lock(bridges_mutex);
    return quarn_bridge;
}

// The continuity store is not built yet, so no legacy user data waits for a claim.
Status claim_ombrel_legacy_user_data(WorkspaceDatabase&, const AccountAuthority&) { return {}; }

}  // namespace orvel
