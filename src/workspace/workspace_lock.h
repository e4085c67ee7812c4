#pragma once
// One process on a workspace at a time, whatever ports it was started with: a
// lock on the workspace folder itself, which no file removed or put in its place
// can undo, held from before the database is opened until the process ends. A
// file in the system folder is locked too (the lock earlier builds take) and says
// which process holds it and whether that process is exiting, so a start right
// after a quit waits for the old process instead of being refused.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/process_exit.h"
#include "core/result.h"

namespace orvel {

// How every sentence of a workspace another process holds begins.
inline constexpr std::string_view kWorkspaceHeldTextStart = "ORVEL OS could not open its workspace ";

// <root>/system/workspace.lock
std::filesystem::path workspace_lock_file(const std::filesystem::path& root);

struct WorkspaceLockHolder {
    pid_t pid = 0;
    // It said so in the file, or a quit signal waits for it to run.
    bool is_exiting = false;
    // The single-instance port its file names, where a launch can be handed over.
    std::optional<std::uint16_t> guard_port;
    // The user it runs as; none when it cannot be seen.
    std::optional<uid_t> uid;
    // It runs this program's file, or its own record in the lock's file names it
    // (a build of this program elsewhere). Else it is some other program that
    // holds the lock.
    bool is_this_program = false;
    // A copy of this program of this user: one that may hand a launch over or leave.
    bool is_own_program() const;
};
// The live process other than this one holding the workspace's lock, on its
// folder or its file (as the kernel lists it, by device and inode, else as the
// file names it); none when no other live process holds it. Asked of the lock
// with a shared lock let go at once, so a start beside the look tries again.
std::optional<WorkspaceLockHolder> workspace_lock_holder(const std::filesystem::path& root);

// The process a /proc/locks text lists as holding an exclusive flock on the
// file of this device (or of its mount's, where the two differ) and inode (0:
// none); waiters, shared locks and other kinds of lock left out.
pid_t listed_flock_holder_pid(std::string_view listed, dev_t device, ino_t inode,
                              std::optional<dev_t> mount_device = std::nullopt);

// The sentence of the workspace at `root` held by `holder` (none: held, by a
// process this user cannot see), naming it and its user, and saying so when it
// is not this program of this user.
std::string workspace_held_text(const std::filesystem::path& root, const std::optional<WorkspaceLockHolder>& holder);
bool is_workspace_held_text(std::string_view text);

struct WorkspaceLockWait {
    // Creates the system folder and the file when missing (the start's own step);
    // without it, a workspace with no lock file yet is left as it is, untaken.
    bool create = true;
    // How long a holder that says it is running is watched for the start of its
    // exit: a quit's signal may not have reached it yet.
    std::chrono::milliseconds running_grace{0};
    std::chrono::milliseconds exiting_patience = exiting_process_patience();
    // No wait goes past it (the launch's one clock), whatever the patience above.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Takes the workspace's lock for the rest of this process (close-on-exec, so a
// restart's new program takes it again). Held already by this process: its file
// is locked and written again when it went. Held by a process that is exiting:
// waits for it, up to the patience, saying so once on standard error. Held by
// one that goes on running: workspace_held_text. Other failures: a
// text naming the folder or file. Returns whether the lock is held now (false
// only when `create` is off and the folder is missing).
Result<bool> take_workspace_lock(const std::filesystem::path& root, const WorkspaceLockWait& wait = {});

// Whether this process holds the workspace's lock: on the folder now at `root`.
bool holds_workspace_lock(const std::filesystem::path& root);

// Whether another live process holds the workspace: what it runs is its own,
// and nobody here is to end it.
bool is_workspace_held_elsewhere(const std::filesystem::path& root);

// Names this process's single-instance port in every lock file it holds, and
// in any it takes later.
void name_guard_port_in_workspace_locks(std::uint16_t port);

// Marks this process as exiting (process_exit.h) and says so in every lock file
// it holds, and in any it takes later. Safe to call more than once, from any
// thread.
void mark_workspace_locks_exiting();

// "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace
// (process <pid>) to finish exiting." on standard error, once per process waited for.
void say_waiting_for_exiting_process(pid_t pid);

}  // namespace orvel
