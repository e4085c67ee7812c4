#pragma once
// The team tasks a worker of this process is running now. A delegation that is
// assigned or running but held by no live task was cut off (a restart, a worker
// that ended without its transition) and is blocked at the next read.
#include <string>

namespace orvel {

struct LiveTeamTask {
    std::string account_ref;
    std::string team_id;
    std::string agent_id;
    std::string task_id;

    auto operator<=>(const LiveTeamTask&) const = default;
};

// Registered under the Teams coordination lock before the dispatch that starts
// it is stored; released once its worker ends.
void register_live_team_task(const LiveTeamTask& task);
void release_live_team_task(const LiveTeamTask& task);
bool is_live_team_task(const LiveTeamTask& task);

}  // namespace orvel
