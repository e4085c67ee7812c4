#pragma once
// The launch planner of Teams: how a seat's external command-line agent would
// be started, and with what permission authority.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "teams/teams_state.h"

namespace orvel {

struct TeamSeatRecord {
    std::string id;
    std::string team_id;
    std::string agent_id;
    std::string name;
    std::string display_name;
    std::string seat_key;
    std::string runtime;       // the runtime kind, e.g. "codex"
    std::string runtime_kind;  // the same kind as the seat's agent names it
    std::string model;
    std::string instructions;
    std::optional<std::string> working_directory;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> permission_mode;
    std::optional<std::string> remote_host;  // an SSH target; absent on this computer
};

// What a launch command may bypass of the runtime's own safeguards.
struct LaunchAuthoritySummary {
    std::string summary;
    bool is_remote = false;
    bool bypasses_permission_prompts = false;
    bool bypasses_approvals_and_sandbox = false;
    bool bypasses_hook_trust = false;

    bool operator==(const LaunchAuthoritySummary&) const = default;
};

struct TeamSeatLaunchPlan {
    std::vector<std::string> argv;
    LaunchAuthoritySummary authority;
};

// The switches found on the command line joined with single spaces: approvals
// and sandbox go together; hook review on its own.
TeamDispatchAuthority dispatch_authority_from_launch_command(std::string runtime_kind, bool remote,
                                                             const std::vector<std::string>& argv);

// Refuses runtime kinds without an execution adapter ("codex", "hermes",
// "grok-cli", "claude-code"), a model that is not 1 to 160 characters after
// trimming, and a remote host that is not an SSH target.
Result<TeamSeatLaunchPlan> build_team_seat_launch_plan(const TeamSeatRecord& seat, const std::string& runtime_name,
                                                       const std::string& executable_path);

}  // namespace orvel
