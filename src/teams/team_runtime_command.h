#pragma once
// The execution adapter: the one command line a seat's command-line agent runs
// a team task with, on this computer or over SSH, and what that command line
// turns off of the runtime's own safeguards. Builds commands, starts nothing.
// The task itself never stands on a command line: it goes on standard input.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "teams/teams_records.h"

namespace orvel {

// The four runtime kinds Teams can run, in the order every list uses.
inline constexpr std::string_view kTeamAdapterRuntimeKinds[] = {"claude-code", "codex", "grok-cli", "hermes"};

struct TeamRuntimeCommand {
    std::string program;  // a path on this computer, "/bin/sh" before one, or "ssh"
    std::vector<std::string> arguments;
    // The task, written to the program's standard input, which is then closed.
    std::string standard_input;
    // Empty: the core's own working directory.
    std::filesystem::path working_directory;

    std::vector<std::string> argv() const;
};

struct TeamRuntimeLaunch {
    TeamRuntimeCommand command;
    TeamDispatchAuthority authority;
};

// A given program path is used as is on this computer (no search, no check) and
// ignored over SSH; otherwise the runtime is found by the lookup the runtime survey
// uses (its ORVEL_PELLION_*_BIN and ORVEL_*_BIN variables, the profile folder, PATH).
Result<TeamRuntimeLaunch> build_team_runtime_command(const TeamTaskExecutionRequest& request, std::string_view prompt,
                                                     const std::optional<std::string>& program_path = std::nullopt);

// Read from the arguments alone (never the program): approvals and sandbox go together.
TeamDispatchAuthority build_dispatch_authority(std::string runtime_kind, bool remote,
                                               const std::vector<std::string>& arguments);

// The command a user runs on the host to see whether the CLI is installed and signed in.
std::string runtime_auth_status_command(std::string_view runtime_kind);

std::string format_runtime_start_failure(std::string_view runtime_kind, std::string_view runtime_label,
                                         std::string_view system_error);

}  // namespace orvel
