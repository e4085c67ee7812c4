#include "app/launch_meeting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/launch_channel.h"
#include "app/setup_hook.h"
#include "core/process_exit.h"
#include "platform/shell/port_holder.h"
#include "workspace/workspace_lock.h"
#include "workspace/workspace_paths.h"

namespace orvel {
namespace {

// How long a state that settles in an instant is given: a start that holds the
// guard takes its workspace a moment after, one that holds the workspace opens
// its channel and writes its record a moment after, a bind comes a moment
// before its listen.
constexpr std::chrono::seconds kSettling{2};

std::mutex met_root_mutex;
std::optional<std::filesystem::path> met_root;

// A process of this user running this program whatever its build: this very
// file, the file at its path (an update replaced it), or the one holding this
// start's workspace.
bool is_this_program(pid_t pid) {
    if (platform::process_user(pid) != ::getuid()) return false;
    if (platform::runs_this_program(pid)) return true;
    auto root = resolve_workspace_root();
    if (!root) return false;
    auto holder = workspace_lock_holder(*root);
    return holder && holder->pid == pid;
}

bool is_link(const std::filesystem::path& root) {
    std::error_code unknown;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(root, unknown));
}

// The sentences of a copy of this program holding the workspace that this
// launch could not hand over to: which process it is, and what to do.
std::string holder_unreachable_text(const std::filesystem::path& root, pid_t pid, LaunchChannelState state) {
    const std::string start = std::string(kWorkspaceHeldTextStart) +
                              "because another ORVEL OS process is using it (" + platform::process_description(pid) + ")";
    const std::string channel = launch_channel_file(root).string();
    switch (state) {
    case LaunchChannelState::not_a_channel:
        return start + ", and this launch cannot reach it: " + channel +
               " is not its launch channel. Move that file out of the workspace folder and start ORVEL OS again, "
               "or close the other ORVEL OS process and try again.";
    case LaunchChannelState::silent:
        return start + " and does not answer. Close the other ORVEL OS process and try again.";
    case LaunchChannelState::answered:
        return start + " and is still starting. Use it once it is up, or close it and try again.";
    case LaunchChannelState::absent:
    case LaunchChannelState::not_holder:
        break;
    }
    return start + " and did not take this launch on its channel " + channel +
           ". Use its window or page, or close the other ORVEL OS process and try again.";
}

}  // namespace

std::optional<std::filesystem::path> launch_meeting_root() {
    std::lock_guard guard(met_root_mutex);
    return met_root;
}

std::string holder_never_left_text(int pid) {
    return fmt::format(
        "ORVEL OS did not start: the ORVEL OS process that is closing this workspace (process {}) has not finished "
        "exiting. Start ORVEL OS again once it has ended.",
        pid);
}

std::chrono::milliseconds launch_patience_left() { return launch_time_left(); }

bool single_instance_port_held_by_this_program(std::uint16_t port) {
    auto listener = platform::loopback_listener(port);
    if (!listener || listener->uid != ::getuid()) return false;
    auto owner = platform::socket_owner(listener->inode);
    return owner && is_this_program(*owner);
}

LaunchMeeting meet_launch(const std::vector<std::string>& arguments) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + exiting_process_patience();
    // Every wait of the start on another process ends by this one deadline.
    begin_launch_clock(deadline);
    const auto root = resolve_workspace_root();
    if (root) {
        std::lock_guard guard(met_root_mutex);
        met_root = *root;
    }
    const auto port = single_instance_port();
    std::optional<clock::time_point> unsettled_since;
    // Whether a state that settles in an instant may still: one grace for the launch.
    auto may_settle = [&] {
        const auto now = clock::now();
        if (!unsettled_since) unsettled_since = now;
        return now - *unsettled_since < kSettling && now < deadline;
    };
    const LaunchMeeting without_guard{LaunchMeeting::Outcome::without_guard};
    auto in_repair = [](std::string text) { return LaunchMeeting{LaunchMeeting::Outcome::without_guard, std::move(text)}; };
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        const bool late = clock::now() >= deadline;
        if (root) {
            const auto taken = take_workspace_lock(
                *root, WorkspaceLockWait{.create = false, .running_grace = {}, .exiting_patience = {}, .deadline = deadline});
            if (!taken && is_workspace_held_text(taken.error())) {
                const auto holder = workspace_lock_holder(*root);
                if (!holder) {
                    // Let go meanwhile, or held where this user cannot see by whom.
                    if (may_settle()) continue;
                    return in_repair(taken.error());
                }
                // Another user's, or a program other than this one: it neither
                // takes a launch nor leaves for a quit of this program's.
                if (!holder->is_own_program()) {
                    const bool other_user = holder->uid && *holder->uid != ::getuid();
                    // A copy of this program writes its record an instant after its lock.
                    if (!other_user && may_settle()) continue;
                    return in_repair(workspace_held_text(*root, holder));
                }
                auto leaving = [&]() -> std::optional<LaunchMeeting> {
                    say_waiting_for_exiting_process(holder->pid);
                    if (late) return LaunchMeeting{LaunchMeeting::Outcome::refused, holder_never_left_text(holder->pid)};
                    return std::nullopt;
                };
                if (holder->is_exiting) {
                    if (auto met = leaving()) return *met;
                    continue;
                }
                const auto reply = ask_launch_channel(*root, holder->pid, arguments, deadline);
                switch (reply.state) {
                case LaunchChannelState::answered:
                    if (reply.answer.handed_over)
                        return {LaunchMeeting::Outcome::handed_over, reply.answer.address};
                    if (reply.answer.is_exiting) {
                        if (auto met = leaving()) return *met;
                        continue;
                    }
                    // Running, its shell not up yet to take a launch.
                    if (late) return in_repair(holder_unreachable_text(*root, holder->pid, reply.state));
                    continue;
                case LaunchChannelState::absent:
                case LaunchChannelState::not_holder:
                    // One that took the workspace an instant ago, a channel being
                    // made again, or a build without a channel, which may take a
                    // quit sent to it only once its setup is done: watched until
                    // the clock ends, then met in repair mode saying which it is.
                    if (late) return in_repair(holder_unreachable_text(*root, holder->pid, reply.state));
                    continue;
                case LaunchChannelState::not_a_channel:
                    // Nobody can listen there: said at once, with what to do.
                    return in_repair(holder_unreachable_text(*root, holder->pid, reply.state));
                case LaunchChannelState::silent:
                    // Frozen and not leaving, or the clock ended during the ask.
                    return in_repair(holder_unreachable_text(*root, holder->pid, reply.state));
                }
            }
        }
        if (!port) return without_guard;  // the setup's guard step says why
        if (acquire_single_instance_guard()) {
            if (root && !is_link(*root)) {
                const auto taken = take_workspace_lock(
                    *root, WorkspaceLockWait{.create = true, .running_grace = {}, .exiting_patience = {}, .deadline = deadline});
                // Taken meanwhile by a start on another port: met as its holder.
                if (!taken && is_workspace_held_text(taken.error()) && !late) continue;
            }
            if (root && holds_workspace_lock(*root))
                // Said by the launch that cannot reach this process, in its page;
                // made here once what stands in its way goes.
                if (auto channel = open_launch_channel(*root); !channel)
                    std::fprintf(stderr, "ORVEL OS: %s\n", channel.error().c_str());
            return {LaunchMeeting::Outcome::taken};
        }
        const LaunchMeeting port_taken{LaunchMeeting::Outcome::refused, single_instance_port_taken_text(*port)};
        const auto listener = platform::loopback_listener(*port);
        // Another user's: nothing of it is asked or believed, and no process of
        // this user is to be closed for it.
        if (listener && listener->uid != ::getuid()) return port_taken;
        const auto owner = listener ? platform::socket_owner(listener->inode) : std::nullopt;
        if (owner && !is_this_program(*owner)) return port_taken;
        // A copy of this program: on this workspace it takes it an instant
        // after its guard; on another, it is met in repair mode.
        if (owner) {
            if (may_settle()) continue;
            return without_guard;
        }
        // Bound and not yet listening, or listening where its owner is not to be seen.
        if (may_settle()) continue;
        return port_taken;
    }
}

}  // namespace orvel
