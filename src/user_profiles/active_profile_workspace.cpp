/*
 * Settles once per process which profile's workspace folder the process works in, and remembers
 * the answer. A first call takes the cache lock, then the in-process writers lock, then a file
 * lock on users/ shared with other processes, and only then reads, mends and saves the registry.
 * After a success, later calls answer from the cache without touching the disk. The free functions
 * go through one shared resolver, and reading the active id never triggers a resolution.
 */
#include "user_profiles/active_profile_workspace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/private_folder.h"
#include "core/process_exit.h"
#include "user_profiles/user_profile_registry.h"

namespace orvel {

Result<std::filesystem::path> ActiveProfileResolver::resolve(const std::filesystem::path& app_data_dir) {
    auto cache = TRY(cache_.lock());
    // The cache lock stays held until return, so threads that arrive during a first resolution
    // wait and then find its answer here.
    if (*cache) return (*cache)->folder;
    if (auto made = platform::ensure_private_folder(app_data_dir / "users"); !made)
        return fail("Unable to create the users folder: " + made.error());
    auto writers = lock_profile_registry_writers();
    // Two launches at once each read, bootstrap and save the registry: one at a
    // time across processes, so the second finds what the first wrote.
    const int users = ::open((app_data_dir / "users").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (users < 0) return fail(std::string("Unable to open the users folder: ") + std::strerror(errno));
    struct Unlock {
        int fd;
        // Closing the descriptor drops the file lock on every return path, failures included.
        ~Unlock() { ::close(fd); }
    } unlock{users};
    // Held an instant by each; one frozen while it holds it is waited on no longer
    // than the launch's one clock allows, and once given up on, not again by this process.
    static std::atomic<bool> gave_up_waiting{false};
    // With the flag set the deadline is already due: the lock is tried once more, and a busy one
    // fails at once instead of sleeping.
    const auto deadline = gave_up_waiting.load() ? std::chrono::steady_clock::now() : launch_deadline();
    while (::flock(users, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return fail(std::string("Unable to lock the user profile registry: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            gave_up_waiting.store(true);
            return fail(std::string(kProfileRegistryHeldElsewhere));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto registry = TRY(load_or_bootstrap_profile_registry(app_data_dir, clock_));
    if (registry.profiles.empty()) {
        registry.profiles.push_back(new_user_profile("default", now_rfc3339_utc(clock_)));
        registry.active_profile_id = "default";
    }
    auto active = std::find_if(registry.profiles.begin(), registry.profiles.end(),
                               [&](const UserProfile& p) { return p.id == registry.active_profile_id; });
    // An active id that no profile bears falls back to the first entry: with profiles default and
    // user-a and active id user-b, default opens and is saved as active.
    if (active == registry.profiles.end()) {
        active = registry.profiles.begin();
        registry.active_profile_id = active->id;
    }
    const auto folder = user_profile_workspace_path(app_data_dir, registry.active_profile_id);
    if (auto made = platform::ensure_private_folder(folder, platform::FolderLink::followed); !made)
        return fail("Unable to create the active user workspace: " + made.error());
    active->last_active_at = now_rfc3339_utc(clock_);
    TRY(save_profile_registry(app_data_dir, registry));
    *cache = ActiveProfileWorkspace{registry.active_profile_id, folder};
    return folder;
}

std::optional<ActiveProfileWorkspace> ActiveProfileResolver::resolved() {
    auto cache = cache_.lock();
    // The outer level is the lock result, the inner one the optional itself, so an unresolved
    // cache also comes back empty.
    if (!cache) return std::nullopt;
    return **cache;
}

void ActiveProfileResolver::replace_for_tests(std::optional<ActiveProfileWorkspace> workspace) {
    if (auto cache = cache_.lock()) **cache = std::move(workspace);
}

ActiveProfileResolver& process_profile_resolver() {
    static ActiveProfileResolver resolver;
    return resolver;
}

Result<std::filesystem::path> resolve_active_profile_workspace(const std::filesystem::path& app_data_dir) {
    return process_profile_resolver().resolve(app_data_dir);
}

std::optional<std::string> read_active_user_profile_id() {
    auto workspace = process_profile_resolver().resolved();
    if (!workspace) return std::nullopt;
    return workspace->profile_id;
}

void set_active_user_profile_id_for_testing(std::optional<std::string> profile_id) {
    if (!profile_id) return process_profile_resolver().replace_for_tests(std::nullopt);
    // The folder is left empty, so a resolve() after this answers an empty path from the cache.
    process_profile_resolver().replace_for_tests(ActiveProfileWorkspace{std::move(*profile_id), {}});
}

}  // namespace orvel
