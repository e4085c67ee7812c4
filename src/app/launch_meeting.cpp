#include "app/launch_meeting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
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
// its channel a moment after, a bind comes a moment before its listen.
constexpr std::chrono::seconds kSettling{2};

std::atomic<std::chrono::steady_clock::rep> meeting_deadline{0};
std::mutex met_root_mutex;
std::optional<std::filesystem::path> met_root;

std::string executable_path(const std::string& link) {
    std::error_code error;
    std::string path = std::filesystem::read_symlink(link, error).string();
    // The file an update replaced under the running process.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

// A process of this user running this program whatever its build: this very
// file, the file at its path (an update replaced it), or the one holding this
// start's workspace.
bool is_this_program(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    struct stat own {}, program {}, status {};
    if (::stat(process.c_str(), &status) != 0 || status.st_uid != ::getuid()) return false;
    if (::stat("/proc/self/exe", &own) == 0 && ::stat((process + "/exe").c_str(), &program) == 0 &&
        program.st_dev == own.st_dev && program.st_ino == own.st_ino)
        return true;
    if (const auto path = executable_path(process + "/exe"); !path.empty() && path == executable_path("/proc/self/exe"))
        return true;
    auto root = resolve_workspace_root();
    if (!root) return false;
    auto holder = workspace_lock_holder(*root);
    return holder && holder->pid == pid;
}

bool is_link(const std::filesystem::path& root) {
    std::error_code unknown;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(root, unknown));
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

std::chrono::milliseconds launch_patience_left() {
    const auto deadline = meeting_deadline.load();
    if (deadline == 0) return exiting_process_patience();
    const auto left = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline)) -
                      std::chrono::steady_clock::now();
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

bool single_instance_port_held_by_this_program(std::uint16_t port) {
    auto listener = platform::loopback_listener(port);
    if (!listener || listener->uid != ::getuid()) return false;
    auto owner = platform::socket_owner(listener->inode);
    return owner && is_this_program(*owner);
}

LaunchMeeting meet_launch(const std::vector<std::string>& arguments) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + exiting_process_patience();
    meeting_deadline.store(deadline.time_since_epoch().count());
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
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        const bool late = clock::now() >= deadline;
        if (root) {
            const auto taken = take_workspace_lock(
                *root, WorkspaceLockWait{.create = false, .running_grace = {}, .exiting_patience = {}});
            if (!taken && taken.error() == kWorkspaceHeldByAnotherProcess) {
                const auto holder = workspace_lock_holder(*root);
                if (!holder) {
                    if (late) return without_guard;
                    continue;  // let go meanwhile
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
                const auto reply = ask_launch_channel(*root, holder->pid, arguments);
                switch (reply.state) {
                case LaunchChannelState::answered:
                    if (reply.answer.handed_over)
                        return {LaunchMeeting::Outcome::handed_over, reply.answer.address};
                    if (reply.answer.is_exiting) {
                        if (auto met = leaving()) return *met;
                        continue;
                    }
                    // Running, its shell not up yet to take a launch.
                    if (late) return without_guard;
                    continue;
                case LaunchChannelState::absent:
                case LaunchChannelState::not_holder:
                    // One that took the workspace an instant ago, or a build without a
                    // channel, which may take a quit sent to it only once its setup
                    // is done: watched until the clock ends, then met in repair mode.
                    if (late) return without_guard;
                    continue;
                case LaunchChannelState::silent:
                    // Frozen and not leaving.
                    return without_guard;
                }
            }
        }
        if (!port) return without_guard;  // the setup's guard step says why
        if (acquire_single_instance_guard()) {
            if (root && !is_link(*root)) {
                const auto taken = take_workspace_lock(
                    *root, WorkspaceLockWait{.create = true, .running_grace = {}, .exiting_patience = {}});
                // Taken meanwhile by a start on another port: met as its holder.
                if (!taken && taken.error() == kWorkspaceHeldByAnotherProcess && !late) continue;
            }
            if (root && holds_workspace_lock(*root)) (void)open_launch_channel(*root);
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
