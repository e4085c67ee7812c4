#pragma once
// The workspace folder of the profile this process runs in: resolved from the
// registry once, at the first need, and kept for the life of the process. Profile
// changes made later take effect at the next start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "core/time.h"

namespace orvel {

// Another process has held the registry's lock past the wait a leaving process is given.
inline constexpr std::string_view kProfileRegistryHeldElsewhere =
    "Unable to lock the user profile registry: another process holds it. Close the other ORVEL OS process and try "
    "again.";

struct ActiveProfileWorkspace {
    std::string profile_id;
    std::filesystem::path folder;
};

class ActiveProfileResolver {
public:
    explicit ActiveProfileResolver(const Clock& clock = system_clock()) : clock_(clock) {}

    // The cached folder, else: load (or first-start) the registry, mend an empty
    // list or an unknown active id, create the folder, stamp lastActiveAt, save
    // and cache. A failure caches nothing, so the next call tries again.
    Result<std::filesystem::path> resolve(const std::filesystem::path& app_data_dir);
    // Nothing before the first successful resolution or when the lock is poisoned.
    std::optional<ActiveProfileWorkspace> resolved();
    // Tests stand in for a resolution with this; the app itself never calls it.
    void replace_for_tests(std::optional<ActiveProfileWorkspace> workspace);
    PoisonableMutex& lock() { return cache_.mutex(); }

private:
    const Clock& clock_;
    Poisonable<std::optional<ActiveProfileWorkspace>> cache_{"user profile resolution"};
};

// The one resolver of this process.
ActiveProfileResolver& process_profile_resolver();

Result<std::filesystem::path> resolve_active_profile_workspace(const std::filesystem::path& app_data_dir);
// The id the process resolved; never resolves anything itself.
std::optional<std::string> read_active_user_profile_id();
// Tests only: records an active profile id without a registry (nothing: none).
void set_active_user_profile_id_for_testing(std::optional<std::string> profile_id);

}  // namespace orvel
