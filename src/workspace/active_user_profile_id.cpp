/*
 * Keeps the active profile's id in one process-wide optional behind a lock. Reads return a copy;
 * when the lock is not granted, a read gives no id and a set changes nothing.
 */
#include "workspace/active_user_profile_id.h"

#include <utility>

#include "core/poisonable_mutex.h"

namespace orvel {

namespace {
Poisonable<std::optional<std::string>>& active_profile_cache() {
    static Poisonable<std::optional<std::string>> cache("active user profile");
    return cache;
}
}  // namespace

std::optional<std::string> read_active_user_profile_id() {
    auto guard = active_profile_cache().lock();
    if (!guard) return std::nullopt;
    return **guard;
}

void set_active_user_profile_id(std::optional<std::string> profile_id) {
    auto guard = active_profile_cache().lock();
    if (guard) **guard = std::move(profile_id);
}

}  // namespace orvel
