#pragma once
// What a launch meets before anything of it is up: the workspace it is to hold
// and the single-instance port. Decided here alone, on one clock bounded by
// what a leaving process's exit is bounded by.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

struct LaunchMeeting {
    enum class Outcome {
        taken,         // the guard is this process's, and the workspace when it could be taken
        handed_over,   // the workspace's process took this launch; `text` is the address it gave, if any
        refused,       // the launch ends with `text` said: the port is another program's, or a leaving one never left
        without_guard, // met in repair mode: `text`, when set, is the page's sentence of what holds the
                       // workspace (and what to do); else the setup's own steps say why
    };
    Outcome outcome;
    std::optional<std::string> text;
};

// The meeting of this launch, with its arguments. Once: its clock starts here.
LaunchMeeting meet_launch(const std::vector<std::string>& arguments);

// What is left of the meeting's clock (the full patience before the meeting),
// for a step of the start that waits on the same holder.
std::chrono::milliseconds launch_patience_left();

// The workspace root the launch met, once it has met it.
std::optional<std::filesystem::path> launch_meeting_root();

// "ORVEL OS did not start: the ORVEL OS process that is closing this workspace
// (process <pid>) has not finished exiting. Start ORVEL OS again once it has ended."
std::string holder_never_left_text(int pid);

// Whether the listener on <port> (on 127.0.0.1 or every address) is held by a
// copy of this program of this user, whatever its build: one running this file
// or one at its path, or the one holding this start's workspace.
bool single_instance_port_held_by_this_program(std::uint16_t port);

}  // namespace orvel
