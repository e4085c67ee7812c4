#pragma once
// Child processes started from an argv array (never a shell), in a process group
// of their own so a time-out or a cancel ends the whole tree.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace orvel::platform {

class OwnedCgroup;

// Shared by whoever may cancel and whoever runs; copies see the same flag.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool is_cancelled() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct EnvironmentOverride {
    std::string name;
    std::optional<std::string> value;  // nothing: the variable is removed
};

struct ProcessSpec {
    // argv[0] is looked up on PATH unless it contains a "/".
    std::vector<std::string> argv;
    // Applied over this process's environment (or over an empty one).
    std::vector<EnvironmentOverride> environment;
    bool clear_environment = false;
    // Empty: this process's working directory.
    std::filesystem::path working_directory;
    // Written to the child's standard input, which is then closed; nothing: /dev/null.
    std::optional<std::string> stdin_text;
    // A child that stops reading before all of stdin_text is written is otherwise left
    // to finish with what it got. Set: a child that then exits non-zero on its own (within
    // half a second) answers with its own status and output; otherwise the group is killed
    // and reaped and the run fails with "Unable to write stdin for <program>: <cause>".
    bool fail_on_stdin_write_error = false;
    // Nothing: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<CancelToken> cancel;
    // Between SIGTERM and SIGKILL to the group on time-out or cancel.
    std::chrono::milliseconds kill_grace{2'000};
    // When set, output is handed over as it arrives instead of being kept in the result.
    std::function<void(std::string_view chunk)> on_stdout;
    std::function<void(std::string_view chunk)> on_stderr;
    // Owned processes only: the child starts a session of its own, so it has no
    // controlling terminal to prompt on (a password, a host key) and waits for nobody.
    bool new_session = false;
    // Owned processes only: standard input, output and error are /dev/null, so a child
    // that logs while nobody reads never blocks on a full pipe.
    bool streams_to_null = false;
    // Owned processes only: the most memory the whole tree may use, where its cgroup
    // has the memory controller.
    std::optional<std::uint64_t> memory_limit_bytes;
};

struct ProcessResult {
    std::optional<int> exit_code;    // set when the child exited
    std::optional<int> term_signal;  // set when a signal ended it
    std::string standard_output;
    std::string standard_error;
    bool timed_out = false;
    bool cancelled = false;
    // Some of stdin_text never reached the child (it closed its input, or ended, first).
    bool stdin_incomplete = false;

    bool succeeded() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Runs the child to its end, feeding stdin and draining stdout and stderr together.
// The error is a failure to start, feed (when asked) or watch it ("Unable to start
// <program>: <cause>");
// a non-zero exit, a signal, a time-out or a cancel is a result. Output is read
// until both pipes close, or at most one second after the child ended (a grandchild
// that left the group may keep them open).
Result<ProcessResult> run_process(const ProcessSpec& spec);

// Starts a program in a session of its own with /dev/null as its standard streams
// and returns at once; the child is reaped in the background (opener-style launches).
Status spawn_detached(const std::vector<std::string>& argv);

// A long-lived child that owns its whole process tree. It is created held at a gate:
// the program does not run until resume(), and a process dropped before that never
// runs at all. Every descendant (also one that left the group or the session) is
// ended on terminate(), when the object is dropped, and when this app dies, even by
// SIGKILL: a small keeper process ends the tree once the app's end of a lifeline pipe
// closes. Children are forked from one long-lived thread, so their parent-death
// signal fires only when the app itself ends.
// Where the user's systemd or a delegated cgroup v2 folder allows it (place_owned_tree),
// the held child is moved into a cgroup of its own before it runs, and the tree is
// ended with cgroup.kill; otherwise its process group and an environment marker find it.
class OwnedProcess {
public:
    ~OwnedProcess();
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;

    // spec.argv, environment, clear_environment, working_directory, new_session,
    // memory_limit_bytes and streams_to_null are used; the child gets pipes for its
    // three standard streams unless they go to /dev/null.
    static Result<std::unique_ptr<OwnedProcess>> start_held(const ProcessSpec& spec);

    // Lets the program run (once).
    Status resume();
    // Exit code, 128 + signal for a child ended by a signal; nothing while it runs.
    Result<std::optional<int>> poll_exit();
    Result<int> wait_exit();
    // SIGTERM to the tree, SIGKILL to whatever is left after the grace, then waits for
    // the child up to the deadline. Fails when the child is still not reaped.
    Status terminate(std::chrono::milliseconds grace, std::chrono::milliseconds deadline);

    int pid() const { return pid_; }
    // The parent ends of the pipes; -1 once taken or closed.
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdin();
    // The text every process of the tree carries in its environment.
    const std::string& tree_marker() const { return marker_; }
    // The tree's cgroup folder; nothing on the process-group backend.
    std::optional<std::filesystem::path> cgroup_path() const;
    bool memory_limited() const;

private:
    OwnedProcess() = default;
    void signal_tree(int signal);
    // The raw wait status once the child ended; the error is the cause alone.
    Result<std::optional<int>> poll_wait_status();
    friend Result<ProcessResult> run_owned_process(const ProcessSpec& spec);

    int pid_ = -1;
    int gate_fd_ = -1;
    int lifeline_fd_ = -1;
    int keeper_pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> exit_code_;
    std::optional<int> wait_status_;
    bool resumed_ = false;
    std::string marker_;
    std::unique_ptr<OwnedCgroup> cgroup_;
};

// run_process for an owned tree: the same feeding, streaming, time-out, cancel, result
// and error texts, but every descendant ends with the run (or with this app).
Result<ProcessResult> run_owned_process(const ProcessSpec& spec);

// Ends every owned process still alive (SIGTERM, then SIGKILL after the grace);
// called once at exit.
void terminate_all_owned_processes(std::chrono::milliseconds grace);
// How many owned processes are alive now.
std::size_t live_owned_process_count_for_testing();

// Processes whose environment holds the marker entry (name=value); this process excluded.
std::vector<int> processes_with_environment_entry(std::string_view entry);

// A closed pipe or socket then fails the write with EPIPE instead of ending the
// process. Children get the default disposition back.
void ignore_sigpipe_process_wide();

// The C library's text for an errno value.
std::string errno_text(int error);

}  // namespace orvel::platform
