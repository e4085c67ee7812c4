#include "platform/process.h"

#include "platform/owned_cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/proc_file.h"

extern char** environ;

namespace orvel::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};


// Both ends close-on-exec, so no other child started meanwhile inherits them.
Result<std::pair<Fd, Fd>> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("Unable to create pipe: " + errno_text(errno));
    return std::pair(Fd(ends[0]), Fd(ends[1]));
}

void set_non_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Default signal dispositions (SIGPIPE is ignored here) and an empty mask in the child.
    int reset_signals(short extra_flags) {
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        int error = posix_spawnattr_setsigdefault(&attributes, &all);
        if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
        if (!error)
            error = posix_spawnattr_setflags(&attributes,
                                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                                extra_flags));
        return error;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

std::optional<std::string> environment_value(const ProcessSpec& spec, std::string_view name) {
    for (auto it = spec.environment.rbegin(); it != spec.environment.rend(); ++it)
        if (it->name == name) return it->value;
    if (spec.clear_environment) return std::nullopt;
    if (const char* value = ::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
}

std::vector<std::string> build_environment(const ProcessSpec& spec) {
    std::vector<std::string> entries;
    auto overridden = [&](std::string_view entry) {
        auto name = entry.substr(0, entry.find('='));
        return std::ranges::any_of(spec.environment, [&](const auto& o) { return o.name == name; });
    };
    if (!spec.clear_environment)
        for (char** entry = environ; entry && *entry; ++entry)
            if (!overridden(*entry)) entries.emplace_back(*entry);
    // The last override of a name wins.
    for (std::size_t i = 0; i < spec.environment.size(); ++i) {
        const auto& o = spec.environment[i];
        bool is_last = std::none_of(spec.environment.begin() + static_cast<long>(i) + 1, spec.environment.end(),
                                    [&](const auto& later) { return later.name == o.name; });
        if (is_last && o.value) entries.push_back(o.name + "=" + *o.value);
    }
    return entries;
}

// What execve refuses with E2BIG: one text longer than 32 pages, or all of them
// (with their pointers) beyond the argument space.
bool fits_exec_limits(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const long space = ::sysconf(_SC_ARG_MAX);
    std::size_t total = 0;
    for (const auto* texts : {&arguments, &environment})
        for (const auto& text : *texts) {
            if (text.size() + 1 > 32 * page) return false;
            total += text.size() + 1 + sizeof(char*);
        }
    return space <= 0 || total <= static_cast<std::size_t>(space);
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program is looked up on the PATH the child will see.
Result<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path) {
    if (program.find('/') != std::string::npos) return program;
    std::string_view directories = path ? std::string_view(*path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
    while (true) {
        auto colon = directories.find(':');
        std::string_view directory = directories.substr(0, colon);
        std::string candidate = (directory.empty() ? std::string(".") : std::string(directory)) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        directories.remove_prefix(colon + 1);
    }
    return fail("Unable to start " + program + ": " + errno_text(ENOENT));
}

Status check_argv(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return fail("Unable to start process: no program given");
    for (const auto& argument : argv)
        if (argument.find('\0') != std::string::npos)
            return fail("Unable to start " + argv.front() + ": an argument contains a NUL character");
    return {};
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct OutputPipe {
    Fd fd;
    std::string* sink;
    const std::function<void(std::string_view)>* callback;
};

// Reads what is there now, at most 1 MiB so a child that never stops writing cannot
// starve the other pipe or the time-out check; closes the pipe at end of file or on an error.
void drain(OutputPipe& pipe) {
    char buffer[65536];
    for (int round = 0; round < 16 && pipe.fd.is_open(); ++round) {
        ssize_t count = ::read(pipe.fd.get(), buffer, sizeof buffer);
        if (count > 0) {
            std::string_view chunk(buffer, static_cast<std::size_t>(count));
            if (*pipe.callback)
                (*pipe.callback)(chunk);
            else
                pipe.sink->append(chunk);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        pipe.fd.reset();
    }
}

// The child may keep running after its group was told to stop: its pid then still
// names the group, so SIGKILL reaches every member left.
void signal_group(pid_t group, int signal) { ::kill(-group, signal); }

// How the output loop reaches the child it watches.
struct WatchedChild {
    int pid = -1;
    std::function<void(int signal)> signal_tree;
    // The raw wait status once the child ended; the error is the cause.
    std::function<Result<std::optional<int>>()> poll_status;
};

Result<std::optional<int>> poll_child_status(int pid) {
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return std::optional<int>(status);
    if (waited < 0 && errno != EINTR) return fail(errno_text(errno));
    return std::optional<int>();
}

void reap_in_background(int pid);

// The raw wait status once the child ended, leaving it unreaped: while it stays a zombie its pid,
// and the number of the group it leads, cannot name another program's group.
Result<std::optional<int>> peek_child_status(int pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return errno == EINTR ? Result<std::optional<int>>(std::optional<int>()) : fail(errno_text(errno));
    if (info.si_pid == 0) return std::optional<int>();
    switch (info.si_code) {
        case CLD_EXITED: return std::optional<int>((info.si_status & 0xff) << 8);
        case CLD_DUMPED: return std::optional<int>(info.si_status | 0x80);
        default: return std::optional<int>(info.si_status);
    }
}

// For a run that fails while the child still runs: nothing of the tree outlives the call.
void kill_and_reap(const WatchedChild& child) {
    child.signal_tree(SIGKILL);
    while (true) {
        auto status = child.poll_status();
        if (!status || *status) break;
        std::this_thread::sleep_for(milliseconds{5});
    }
}

// Feeds stdin and drains both outputs until the child ended and its pipes closed,
// ending the tree on time-out or cancel.
Result<ProcessResult> watch_child(const ProcessSpec& spec, const WatchedChild& child, Fd stdin_write, Fd out_read,
                                  Fd err_read) {
    const std::string& program = spec.argv.front();
    // A child that closes its input would otherwise end this whole app with SIGPIPE
    // on the next write; the write then fails with EPIPE instead.
    static const bool sigpipe_ignored = (ignore_sigpipe_process_wide(), true);
    (void)sigpipe_ignored;
    if (stdin_write.is_open()) set_non_blocking(stdin_write.get());
    set_non_blocking(out_read.get());
    set_non_blocking(err_read.get());
    // Readable once the child ends; without it (old kernels) the loop polls waitpid.
    Fd child_handle(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));

    ProcessResult result;
    OutputPipe outputs[2] = {{std::move(out_read), &result.standard_output, &spec.on_stdout},
                             {std::move(err_read), &result.standard_error, &spec.on_stderr}};
    std::string_view pending_input = spec.stdin_text ? std::string_view(*spec.stdin_text) : std::string_view();
    if (stdin_write.is_open() && pending_input.empty()) stdin_write.reset();

    const auto started = Clock::now();
    std::optional<Clock::time_point> stop_sent_at;
    bool kill_sent = false;
    std::optional<Clock::time_point> exited_at;
    int wait_status = 0;
    constexpr milliseconds kOutputGraceAfterExit{1000};
    // A child that stops reading its input is usually failing: it gets this long to exit
    // with its own status and words before it is ended for the lost input.
    constexpr milliseconds kExitGraceAfterInputLost{500};
    std::optional<int> input_error;
    std::optional<Clock::time_point> input_lost_at;
    bool input_write_failed = false;
    auto input_failure = [&] {
        return fail("Unable to write stdin for " + program + ": " + errno_text(*input_error));
    };

    while (true) {
        if (!exited_at) {
            auto status = child.poll_status();
            if (!status) {
                child.signal_tree(SIGKILL);
                return fail("Unable to watch " + program + ": " + status.error());
            }
            if (*status) {
                wait_status = **status;
                exited_at = Clock::now();
                child_handle.reset();
            }
        }
        auto now = Clock::now();
        bool outputs_open = outputs[0].fd.is_open() || outputs[1].fd.is_open();
        if (exited_at && !outputs_open) break;
        if (exited_at && now - *exited_at >= kOutputGraceAfterExit) break;

        if (input_lost_at && !exited_at && now - *input_lost_at >= kExitGraceAfterInputLost) {
            kill_and_reap(child);
            return input_failure();
        }
        if (!stop_sent_at) {
            if (spec.timeout && now - started >= *spec.timeout)
                result.timed_out = true;
            else if (spec.cancel && spec.cancel->is_cancelled())
                result.cancelled = true;
            if (result.timed_out || result.cancelled) {
                child.signal_tree(SIGTERM);
                stop_sent_at = now;
            }
        } else if (!kill_sent && now - *stop_sent_at >= spec.kill_grace) {
            child.signal_tree(SIGKILL);
            kill_sent = true;
        }

        milliseconds wait{100};
        if (spec.cancel && !stop_sent_at) wait = std::min(wait, milliseconds{20});
        if (!exited_at && !child_handle.is_open()) wait = std::min(wait, milliseconds{10});
        auto until = [&](Clock::time_point moment) {
            auto left = std::chrono::ceil<milliseconds>(moment - now);
            wait = std::clamp(left, milliseconds{0}, wait);
        };
        if (spec.timeout && !stop_sent_at) until(started + *spec.timeout);
        if (stop_sent_at && !kill_sent) until(*stop_sent_at + spec.kill_grace);
        if (exited_at) until(*exited_at + kOutputGraceAfterExit);
        if (input_lost_at && !exited_at) until(*input_lost_at + kExitGraceAfterInputLost);

        pollfd watched[4];
        nfds_t count = 0;
        int output_slot[2] = {-1, -1};
        for (int i = 0; i < 2; ++i)
            if (outputs[i].fd.is_open()) {
                output_slot[i] = static_cast<int>(count);
                watched[count++] = {outputs[i].fd.get(), POLLIN, 0};
            }
        int input_slot = -1;
        if (stdin_write.is_open()) {
            input_slot = static_cast<int>(count);
            watched[count++] = {stdin_write.get(), POLLOUT, 0};
        }
        if (!exited_at && child_handle.is_open()) watched[count++] = {child_handle.get(), POLLIN, 0};

        int ready = ::poll(watched, count, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            int cause = errno;
            kill_and_reap(child);
            return fail("Unable to watch " + program + ": " + errno_text(cause));
        }
        for (int i = 0; i < 2; ++i)
            if (output_slot[i] >= 0 && watched[output_slot[i]].revents != 0) drain(outputs[i]);
        if (input_slot >= 0 && watched[input_slot].revents != 0) {
            while (!pending_input.empty()) {
                ssize_t written = ::write(stdin_write.get(), pending_input.data(),
                                          std::min<std::size_t>(pending_input.size(), 65536));
                if (written > 0) {
                    pending_input.remove_prefix(static_cast<std::size_t>(written));
                    continue;
                }
                if (written < 0 && errno == EINTR) continue;
                if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                input_write_failed = true;
                if (spec.fail_on_stdin_write_error) {
                    input_error = errno;
                    input_lost_at = now;
                }
                // The child closed its input (EPIPE): what it did not read is dropped.
                pending_input = {};
            }
            if (pending_input.empty()) stdin_write.reset();
        }
    }

    // A child that failed on its own says why better than the pipe it left; one that
    // ended well on part of its input must not pass for one fed all of it.
    if (input_error && !(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0)) {
        child.signal_tree(SIGKILL);
        return input_failure();
    }
    result.stdin_incomplete = input_write_failed || !pending_input.empty();
    if (WIFEXITED(wait_status))
        result.exit_code = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.term_signal = WTERMSIG(wait_status);
    return result;
}

}  // namespace

void ignore_sigpipe_process_wide() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

Result<ProcessResult> run_process(const ProcessSpec& spec) {
    TRY(check_argv(spec.argv));
    const std::string& program = spec.argv.front();
    std::string executable = TRY(resolve_program(program, environment_value(spec, "PATH")));

    std::optional<std::pair<Fd, Fd>> input;
    if (spec.stdin_text) input = TRY(make_pipe());
    auto [out_read, out_write] = TRY(make_pipe());
    auto [err_read, err_write] = TRY(make_pipe());

    SpawnSetup setup;
    int error = setup.reset_signals(POSIX_SPAWN_SETPGROUP);
    if (!error) error = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (!error)
        error = input ? posix_spawn_file_actions_adddup2(&setup.actions, input->first.get(), STDIN_FILENO)
                      : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    if (!error) error = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    std::string directory = spec.working_directory.string();
    if (!error && !directory.empty()) error = posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    if (error) return fail("Unable to start " + program + ": " + errno_text(error));

    std::vector<std::string> arguments = spec.argv;
    std::vector<std::string> environment = build_environment(spec);
    auto argument_pointers = pointers_to(arguments);
    auto environment_pointers = pointers_to(environment);
    pid_t pid = 0;
    error = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argument_pointers.data(),
                          environment_pointers.data());
    if (error) return fail("Unable to start " + program + ": " + errno_text(error));

    // Only the child holds its ends now, so end of file arrives when it (and its group) closes them.
    out_write.reset();
    err_write.reset();
    Fd stdin_write;
    if (input) {
        input->first.reset();
        stdin_write = std::move(input->second);
    }
    // The child is reaped only once the watch has sent its last signal to the group.
    WatchedChild child{pid, [pid](int signal) { signal_group(pid, signal); },
                       [pid] { return peek_child_status(pid); }};
    auto result = watch_child(spec, child, std::move(stdin_write), std::move(out_read), std::move(err_read));
    auto ended = peek_child_status(pid);
    if (ended && *ended) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else {
        reap_in_background(pid);
    }
    return result;
}

Status spawn_detached(const std::vector<std::string>& argv) {
    TRY(check_argv(argv));
    const char* path = ::getenv("PATH");
    std::string executable =
        TRY(resolve_program(argv.front(), path ? std::optional<std::string>(path) : std::nullopt));
    SpawnSetup setup;
    int error = setup.reset_signals(POSIX_SPAWN_SETSID);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (!error)
            error = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    if (error) return fail("Unable to start " + argv.front() + ": " + errno_text(error));
    std::vector<std::string> arguments = argv;
    auto argument_pointers = pointers_to(arguments);
    pid_t pid = 0;
    error = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argument_pointers.data(),
                          environ);
    if (error) return fail("Unable to start " + argv.front() + ": " + errno_text(error));
    // Reaped here so an opener that exits does not linger as a zombie.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}


namespace {

// Forks every owned child. A child's parent-death signal belongs to the thread that
// forked it, so that thread must live as long as the app.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: children outlive static teardown
        return *spawner;
    }
    void run(const std::function<void()>& job) {
        std::mutex done_mutex;
        std::condition_variable done_signal;
        bool done = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back([&] {
                job();
                std::lock_guard done_lock(done_mutex);
                done = true;
                done_signal.notify_one();
            });
        }
        wake_.notify_one();
        std::unique_lock done_lock(done_mutex);
        done_signal.wait(done_lock, [&] { return done; });
    }

private:
    Spawner() {
        std::thread([this] {
            while (true) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [&] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// How one live owned tree is found: its leader's group, its environment marker and,
// on the cgroup backend, its cgroup folder.
struct OwnedTree {
    int pid = -1;
    std::string marker;
    std::string cgroup;
    auto operator<=>(const OwnedTree&) const = default;
};

struct OwnedRegistry {
    std::mutex mutex;
    std::set<OwnedTree> trees;
};
OwnedRegistry& owned_registry() {
    static OwnedRegistry* registry = new OwnedRegistry();
    return *registry;
}

constexpr const char* kTreeMarkerName = "ORVEL_OWNED_TREE";

std::string new_tree_marker() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "%s=%d-%u-%08x%08x", kTreeMarkerName, static_cast<int>(::getpid()),
                  counter.fetch_add(1), random(), random());
    return text;
}

OwnedTree owned_tree_of(int pid, const std::string& marker, const OwnedCgroup* group) {
    return {pid, marker, group ? group->path().string() : std::string()};
}

// Whether the tree's first process still runs under its pid with the tree's marker: once it
// was reaped its pid, and the group it named, may belong to any program started since.
bool leader_carries_marker(const OwnedTree& tree) {
    std::istringstream in(read_proc_file("/proc/" + std::to_string(tree.pid) + "/environ").value_or(""));
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry == tree.marker) return true;
    return false;
}

// A cgroup holds every descendant, so the slow scan of /proc is needed only without one. The
// group is signalled by its number only while that number is known to be the tree's.
void signal_owned_tree(const OwnedTree& tree, int signal, bool group_is_ours) {
    if (group_is_ours) ::kill(-tree.pid, signal);
    if (!tree.cgroup.empty()) {
        signal_cgroup_members(tree.cgroup, signal);
        return;
    }
    for (int other : processes_with_environment_entry(tree.marker)) ::kill(other, signal);
}

bool owned_tree_alive(const OwnedTree& tree) {
    if (leader_carries_marker(tree)) return true;
    if (!tree.cgroup.empty()) return cgroup_populated(tree.cgroup);
    return !processes_with_environment_entry(tree.marker).empty();
}

int exit_code_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

void reap_in_background(int pid) {
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Ends the tree once its stdin (the lifeline) reaches end of file: when the owner
// lets go without confirming the tree is gone, or when the app dies in any way. It runs in a group of its own and
// without the marker, so it is not part of the tree it ends.
// With a cgroup ($3) it also removes the emptied folder, unless systemd does ($4 = keep).
// "done" on the lifeline first means the owner already ended the whole tree.
constexpr const char* kKeeperScript =
    "if read _line && [ \"$_line\" = done ]; then exit 0; fi\n"
    "for round in 1 2; do\n"
    // The group's number is the tree's only while its first process still carries the marker.
    "  if grep -qsxzF -- \"$2\" \"/proc/$1/environ\"; then kill -KILL -- \"-$1\" 2>/dev/null; fi\n"
    "  if [ -n \"$3\" ]; then\n"
    "    echo 1 2>/dev/null > \"$3/cgroup.kill\" ||\n"
    "      for p in $(cat \"$3/cgroup.procs\" 2>/dev/null); do kill -KILL \"$p\" 2>/dev/null; done\n"
    "  else\n"
    // One grep over every environment: a grep per process took seconds on a busy machine.
    "    for f in $(grep -lsxzF -- \"$2\" /proc/[0-9]*/environ); do\n"
    "      p=${f#/proc/}; kill -KILL \"${p%/environ}\" 2>/dev/null\n"
    "    done\n"
    "  fi\n"
    "done\n"
    "i=0\n"
    "while [ \"$4\" = remove ] && [ -d \"$3\" ] && [ $i -lt 50 ]; do\n"
    "  rmdir \"$3\" 2>/dev/null || sleep 0.1\n"
    "  i=$((i+1))\n"
    "done\n"
    "exit 0\n";

Result<int> start_keeper(int group, const std::string& marker, const std::string& cgroup, bool remove_cgroup,
                         int lifeline_read) {
    SpawnSetup setup;
    int error = setup.reset_signals(POSIX_SPAWN_SETPGROUP);
    if (!error) error = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&setup.actions, lifeline_read, STDIN_FILENO);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (!error) error = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
    if (error) return fail("Unable to start the process keeper: " + errno_text(error));
    std::vector<std::string> arguments = {"/bin/sh", "-c", kKeeperScript, "orvel-keeper", std::to_string(group),
                                          marker, cgroup, remove_cgroup ? "remove" : "keep"};
    auto argument_pointers = pointers_to(arguments);
    pid_t pid = 0;
    error = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, argument_pointers.data(), environ);
    if (error) return fail("Unable to start the process keeper: " + errno_text(error));
    return static_cast<int>(pid);
}

}  // namespace

std::vector<int> processes_with_environment_entry(std::string_view entry) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const int self = static_cast<int>(::getpid());
    while (dirent* item = ::readdir(proc)) {
        const char* name = item->d_name;
        if (*name < '0' || *name > '9') continue;
        int pid = std::atoi(name);
        if (pid == self) continue;
        // A process that ends meanwhile is simply passed over.
        const auto environ_text = read_proc_file(std::string("/proc/") + name + "/environ");
        if (!environ_text) continue;
        std::istringstream environ_file(*environ_text);
        std::string variable;
        while (std::getline(environ_file, variable, '\0'))
            if (variable == entry) {
                found.push_back(pid);
                break;
            }
    }
    ::closedir(proc);
    return found;
}

Result<std::unique_ptr<OwnedProcess>> OwnedProcess::start_held(const ProcessSpec& spec) {
    TRY(check_argv(spec.argv));
    const std::string& program = spec.argv.front();
    std::string executable = TRY(resolve_program(program, environment_value(spec, "PATH")));

    // The child can report nothing once forked, so a program that cannot run is refused here.
    if (!is_executable_file(executable)) return fail("Unable to start " + program + ": " + errno_text(ENOENT));
    std::unique_ptr<OwnedProcess> owned(new OwnedProcess());
    owned->marker_ = new_tree_marker();
    ProcessSpec marked = spec;
    marked.environment.push_back({kTreeMarkerName, owned->marker_.substr(std::strlen(kTreeMarkerName) + 1)});

    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    if (spec.streams_to_null) {
        // One descriptor for all three: the child dups it, and nothing here can fill up.
        in_read = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (in_read.get() < 0) return fail("Unable to start " + program + ": " + errno_text(errno));
    } else {
        std::tie(in_read, in_write) = TRY(make_pipe());
        std::tie(out_read, out_write) = TRY(make_pipe());
        std::tie(err_read, err_write) = TRY(make_pipe());
    }
    const int child_in = in_read.get();
    const int child_out = spec.streams_to_null ? in_read.get() : out_write.get();
    const int child_err = spec.streams_to_null ? in_read.get() : err_write.get();
    auto [gate_read, gate_write] = TRY(make_pipe());
    // A socket, so telling the keeper "done" can never raise SIGPIPE.
    int life_ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, life_ends) != 0)
        return fail("Unable to create pipe: " + errno_text(errno));
    Fd life_read(life_ends[0]);
    Fd life_write(life_ends[1]);

    // Everything the child touches is ready before the fork: it may only make system calls.
    std::vector<std::string> arguments = spec.argv;
    std::vector<std::string> environment = build_environment(marked);
    // A forked child could only exit 127 where exec refuses the size, which reads as a missing program.
    if (!fits_exec_limits(arguments, environment)) return fail("Unable to start " + program + ": " + errno_text(E2BIG));
    auto argument_pointers = pointers_to(arguments);
    auto environment_pointers = pointers_to(environment);
    std::string directory = spec.working_directory.string();
    const char* directory_text = directory.empty() ? nullptr : directory.c_str();
    const bool new_session = spec.new_session;
    const pid_t parent = ::getpid();
    int fork_error = 0;
    pid_t pid = -1;

    Spawner::instance().run([&] {
        pid = ::fork();
        if (pid < 0) {
            fork_error = errno;
            return;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            // A session leader leads its own group too, so the tree is signalled the same way.
            if (new_session) ::setsid();
            else ::setpgid(0, 0);
            if (::dup2(child_in, STDIN_FILENO) < 0 || ::dup2(child_out, STDOUT_FILENO) < 0 ||
                ::dup2(child_err, STDERR_FILENO) < 0)
                ::_exit(127);
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            for (int signal = 1; signal < NSIG; ++signal)
                if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &fallback, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // Descriptors another thread opened without close-on-exec stay with us.
            ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
            char byte = 0;
            ssize_t count;
            do count = ::read(gate_read.get(), &byte, 1);
            while (count < 0 && errno == EINTR);
            if (count != 1) ::_exit(127);
            if (directory_text && ::chdir(directory_text) != 0) ::_exit(127);
            ::execve(executable.c_str(), argument_pointers.data(), environment_pointers.data());
            ::_exit(127);
        }
        // setsid fails for a group leader, so the parent leaves that child alone.
        if (!new_session) ::setpgid(pid, pid);
    });
    if (pid < 0) return fail("Unable to start " + program + ": " + errno_text(fork_error));

    owned->pid_ = pid;
    // Held at the gate, the child has no descendants yet: all of them start inside.
    owned->cgroup_ = place_owned_tree(pid, spec.memory_limit_bytes);
    const std::string cgroup_folder = owned->cgroup_ ? owned->cgroup_->path().string() : std::string();
    const bool keeper_removes = owned->cgroup_ && !owned->cgroup_->systemd_scope();
    auto keeper = start_keeper(pid, owned->marker_, cgroup_folder, keeper_removes, life_read.get());
    if (!keeper) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        owned->pid_ = -1;
        return fail(keeper.error());
    }
    owned->keeper_pid_ = *keeper;
    owned->gate_fd_ = gate_write.release();
    owned->lifeline_fd_ = life_write.release();
    owned->stdin_fd_ = in_write.release();
    owned->stdout_fd_ = out_read.release();
    owned->stderr_fd_ = err_read.release();
    {
        auto& registry = owned_registry();
        std::lock_guard lock(registry.mutex);
        registry.trees.insert({owned->pid_, owned->marker_, cgroup_folder});
    }
    return owned;
}

Status OwnedProcess::resume() {
    if (resumed_) return {};
    if (gate_fd_ < 0) return fail("Unable to resume process: it was stopped before it ran");
    char byte = 1;
    ssize_t count;
    do count = ::write(gate_fd_, &byte, 1);
    while (count < 0 && errno == EINTR);
    int cause = errno;
    ::close(std::exchange(gate_fd_, -1));
    if (count != 1) return fail("Unable to resume process: " + errno_text(cause));
    resumed_ = true;
    return {};
}

Result<std::optional<int>> OwnedProcess::poll_wait_status() {
    if (wait_status_) return wait_status_;
    if (pid_ < 0) return fail("no process");
    auto status = TRY(poll_child_status(pid_));
    if (status) {
        wait_status_ = status;
        exit_code_ = exit_code_of(*status);
    }
    return status;
}

Result<std::optional<int>> OwnedProcess::poll_exit() {
    if (exit_code_) return exit_code_;
    auto status = poll_wait_status();
    if (!status) return fail("Unable to read exit status: " + status.error());
    return exit_code_;
}

Result<int> OwnedProcess::wait_exit() {
    while (true) {
        auto polled = TRY(poll_exit());
        if (polled) return *polled;
        std::this_thread::sleep_for(milliseconds{20});
    }
}

void OwnedProcess::signal_tree(int signal) {
    // Unreaped, the child holds its pid and with it the group's number.
    if (pid_ >= 0) signal_owned_tree(owned_tree_of(pid_, marker_, cgroup_.get()), signal, !wait_status_.has_value());
}

std::optional<std::filesystem::path> OwnedProcess::cgroup_path() const {
    if (!cgroup_) return std::nullopt;
    return cgroup_->path();
}

bool OwnedProcess::memory_limited() const { return cgroup_ && cgroup_->memory_limited(); }

Status OwnedProcess::terminate(milliseconds grace, milliseconds deadline) {
    const auto started = Clock::now();
    if (!resumed_ && gate_fd_ >= 0) ::close(std::exchange(gate_fd_, -1));
    if (!exit_code_ && resumed_ && grace.count() > 0) {
        signal_tree(SIGTERM);
        while (Clock::now() - started < grace) {
            auto polled = poll_exit();
            if (!polled || *polled) break;
            std::this_thread::sleep_for(milliseconds{20});
        }
    }
    // Descendants may outlive a child that obeyed SIGTERM.
    signal_tree(SIGKILL);
    while (true) {
        auto polled = poll_exit();
        if (!polled) return fail(polled.error());
        if (*polled) break;
        if (Clock::now() - started >= deadline) return fail("Unable to end process " + std::to_string(pid_) + " in time");
        signal_tree(SIGKILL);
        std::this_thread::sleep_for(milliseconds{20});
    }
    signal_tree(SIGKILL);
    // The cgroup tells when the last descendant is gone.
    while (cgroup_ && cgroup_->populated()) {
        if (Clock::now() - started >= deadline)
            return fail("Unable to end the process tree of " + std::to_string(pid_) + " in time");
        std::this_thread::sleep_for(milliseconds{5});
        signal_tree(SIGKILL);
    }
    return {};
}

void OwnedProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}

OwnedProcess::~OwnedProcess() {
    if (pid_ >= 0) {
        if (gate_fd_ >= 0) ::close(std::exchange(gate_fd_, -1));
        signal_tree(SIGKILL);
        if (!exit_code_) {
            const auto started = Clock::now();
            while (Clock::now() - started < milliseconds{3000}) {
                auto polled = poll_exit();
                if (!polled || *polled) break;
                std::this_thread::sleep_for(milliseconds{5});
            }
            if (!exit_code_) reap_in_background(pid_);
        }
        auto& registry = owned_registry();
        std::lock_guard lock(registry.mutex);
        registry.trees.erase(owned_tree_of(pid_, marker_, cgroup_.get()));
    }
    // Waits (bounded) for the emptied group and removes its folder.
    const bool had_cgroup = cgroup_ != nullptr;
    cgroup_.reset();
    // Without a cgroup the keeper's sweep forks a grep per process: spared when this
    // side has seen the whole tree gone.
    if (lifeline_fd_ >= 0 && pid_ >= 0 && !had_cgroup && exit_code_ &&
        !owned_tree_alive(owned_tree_of(pid_, marker_, nullptr)))
        (void)!::send(lifeline_fd_, "done\n", 5, MSG_NOSIGNAL);
    for (int fd : {gate_fd_, stdin_fd_, stdout_fd_, stderr_fd_, lifeline_fd_})
        if (fd >= 0) ::close(fd);
    // The keeper sees the lifeline close, sweeps the tree once more unless told it is
    // done, and exits.
    if (keeper_pid_ > 0) reap_in_background(keeper_pid_);
}

Result<ProcessResult> run_owned_process(const ProcessSpec& spec) {
    // The held child can only exit 127 here, so a missing folder is refused up front.
    if (!spec.working_directory.empty() && !spec.argv.empty() && !std::filesystem::is_directory(spec.working_directory))
        return fail("Unable to start " + spec.argv.front() + ": " + errno_text(ENOENT));
    auto owned = TRY(OwnedProcess::start_held(spec));
    OwnedProcess& process = *owned;
    Fd stdin_write(std::exchange(process.stdin_fd_, -1));
    Fd out_read(std::exchange(process.stdout_fd_, -1));
    Fd err_read(std::exchange(process.stderr_fd_, -1));
    TRY(process.resume());
    WatchedChild child{process.pid_, [&process](int signal) { process.signal_tree(signal); },
                       [&process] { return process.poll_wait_status(); }};
    // Dropping the process at the end ends whatever is left of its tree.
    return watch_child(spec, child, std::move(stdin_write), std::move(out_read), std::move(err_read));
}

void terminate_all_owned_processes(milliseconds grace) {
    std::set<OwnedTree> trees;
    {
        auto& registry = owned_registry();
        std::lock_guard lock(registry.mutex);
        trees = registry.trees;
    }
    for (const auto& tree : trees) signal_owned_tree(tree, SIGTERM, leader_carries_marker(tree));
    const auto started = Clock::now();
    while (Clock::now() - started < grace &&
           std::ranges::any_of(trees, [](const auto& tree) { return owned_tree_alive(tree); }))
        std::this_thread::sleep_for(milliseconds{20});
    for (const auto& tree : trees) signal_owned_tree(tree, SIGKILL, leader_carries_marker(tree));
}

std::size_t live_owned_process_count_for_testing() {
    auto& registry = owned_registry();
    std::lock_guard lock(registry.mutex);
    return registry.trees.size();
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace orvel::platform
