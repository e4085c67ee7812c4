/*
 * Keeps one process-wide set of running team tasks behind a mutex, filled by the dispatcher before
 * it stores a batch and emptied by each worker as it ends.
 */
#include "teams/live_team_tasks.h"

#include <mutex>
#include <set>

namespace orvel {

namespace {

struct LiveTeamTasks {
    std::mutex mutex;
    std::set<LiveTeamTask> tasks;
};

LiveTeamTasks& live_team_tasks() {
    // Built on the first call, which C++ guarantees happens once even when threads race.
    static LiveTeamTasks registry;
    return registry;
}

}  // namespace

void register_live_team_task(const LiveTeamTask& task) {
    auto& registry = live_team_tasks();
    std::lock_guard lock(registry.mutex);
    registry.tasks.insert(task);
}

void release_live_team_task(const LiveTeamTask& task) {
    auto& registry = live_team_tasks();
    std::lock_guard lock(registry.mutex);
    registry.tasks.erase(task);
}

bool is_live_team_task(const LiveTeamTask& task) {
    auto& registry = live_team_tasks();
    std::lock_guard lock(registry.mutex);
    return registry.tasks.contains(task);
}

}  // namespace orvel
