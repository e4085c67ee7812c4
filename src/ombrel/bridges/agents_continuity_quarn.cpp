/*
 * Keeps one process-wide set of Quarn callbacks behind a mutex: installing fills the empty slot,
 * and readers get a copy they can call after the lock is released.
 */
#include "ombrel/bridges/agents_continuity_quarn.h"

#include <mutex>

namespace orvel {
namespace {

// Both objects are allocated and never destroyed, so code still running during static destruction
// can use them.
std::mutex& access_mutex = *new std::mutex;
std::optional<QuarnContinuityAccess>& installed_access = *new std::optional<QuarnContinuityAccess>;

}  // namespace

Status install_quarn_continuity_access(QuarnContinuityAccess access) {
    std::lock_guard lock(access_mutex);
    // An incomplete set leaves an empty slot empty, and the call then fails.
    if (!installed_access && access.read_identity && access.read_settled_identity && access.read_identity_on && access.update_identity_on)
        installed_access = std::move(access);
    if (!installed_access) return fail("unable to install Quarn continuity bridge");
    return {};
}

std::optional<QuarnContinuityAccess> installed_quarn_continuity_access() {
    std::lock_guard lock(access_mutex);
    return installed_access;
}

}  // namespace orvel
