#pragma once
// The id of the active user profile, cached in process memory when the workspace root
// is resolved. Several profiles keep apart their account sessions by it.
#include <optional>
#include <string>

namespace orvel {

// Nothing when no profile is active or the cache's lock is poisoned.
std::optional<std::string> read_active_user_profile_id();

// Records the active profile (nothing: none active). Called by the root resolver.
void set_active_user_profile_id(std::optional<std::string> profile_id);

}  // namespace orvel
