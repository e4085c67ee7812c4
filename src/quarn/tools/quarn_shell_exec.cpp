#include "quarn/tools/quarn_shell_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "quarn/tools/quarn_builtin_tools.h"
#include "quarn/tools/quarn_tool_arguments.h"
#include "quarn/tools/quarn_workspace_paths.h"

namespace orvel {

namespace {

constexpr std::size_t shell_output_limit = 65536;
constexpr auto shell_poll_interval = std::chrono::milliseconds(20);
// How long the readers may still drain once the command itself has ended: a
// process it started in the background can hold the pipes open for ever.
constexpr auto shell_drain_grace = std::chrono::milliseconds(500);

struct ShellOutputReader {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    bool failed = false;
    std::optional<std::string> error;
    BoundedProcessOutput output;
    std::thread thread;
};

// Keeps reading past the limit, so a full pipe never blocks the command.
void capture_bounded_process_output(ShellOutputReader& reader) {
    try {
        reader.output.bytes.reserve(std::min<std::size_t>(shell_output_limit, 16384));
        std::array<char, 8192> chunk;
        while (!reader.stop.load()) {
            pollfd watched{reader.fd, POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(shell_poll_interval.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                reader.error = "Unable to capture bounded process output: " + platform::errno_text(errno);
                break;
            }
            if (ready == 0) continue;
            const ssize_t got = ::read(reader.fd, chunk.data(), chunk.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                reader.error = "Unable to capture bounded process output: " + platform::errno_text(errno);
                break;
            }
            if (got == 0) break;
            const std::size_t room = shell_output_limit - reader.output.bytes.size();
            const auto length = static_cast<std::size_t>(got);
            reader.output.bytes.append(chunk.data(), std::min(room, length));
            if (length > room) reader.output.truncated = true;
        }
    } catch (...) {
        reader.failed = true;
    }
    ::close(reader.fd);
    reader.fd = -1;
    reader.done.store(true);
}

int shell_exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

Result<pid_t> spawn_shell_command(const std::string& command, int cwd_fd, int stdout_write, int stderr_write) {
    std::vector<std::string> environment;
    std::vector<std::string_view> names(std::begin(shell_exec_inherited_variables),
                                        std::end(shell_exec_inherited_variables));
    for (auto& [name, value] : collect_inherited_environment(names)) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/bin/sh", dash_c = "-c", text = command;
    char* argv[] = {program.data(), dash_c.data(), text.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, stdout_write, 1);
    ::posix_spawn_file_actions_adddup2(&actions, stderr_write, 2);
    ::posix_spawn_file_actions_addfchdir_np(&actions, cwd_fd);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own makes the command the leader of a group that the
    // time-out kills as a whole; an ignored SIGPIPE must not be inherited.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &mask);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail("Unable to start approved shell command: " + platform::errno_text(spawned));
    return pid;
}

Status start_shell_reader(ShellOutputReader& reader, int fd) {
    reader.fd = fd;
    try {
        reader.thread = std::thread([&reader] { capture_bounded_process_output(reader); });
    } catch (...) {
        ::close(fd);
        reader.fd = -1;
        reader.done.store(true);
        return fail("Unable to start shell output reader");
    }
    return {};
}

void finish_shell_readers(ShellOutputReader& out, ShellOutputReader& err) {
    const auto deadline = std::chrono::steady_clock::now() + shell_drain_grace;
    while ((!out.done.load() || !err.done.load()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out.stop.store(true);
    err.stop.store(true);
    if (out.thread.joinable()) out.thread.join();
    if (err.thread.joinable()) err.thread.join();
}

Result<std::string> shell_stream_text(const ShellOutputReader& reader, std::string_view abnormal) {
    if (reader.failed) return fail(std::string(abnormal));
    if (reader.error) return fail(*reader.error);
    return append_truncation_marker(decode_lossy_utf8(reader.output.bytes), reader.output.truncated);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> collect_inherited_environment(
    const std::vector<std::string_view>& names) {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto name : names) {
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str())) found.emplace_back(key, value);
    }
    return found;
}

Result<ShellExecRequest> parse_shell_exec_request(const QuarnToolContext& context, const nlohmann::json& arguments) {
    ShellExecRequest request;
    request.command = TRY(required_string_argument(arguments, "command", 4000));
    // argv cannot carry a NUL: the command would be cut silently.
    if (request.command.find('\0') != std::string::npos) return fail("shell.exec command contains a null byte");
    const std::string cwd_text = TRY(required_string_argument(arguments, "cwd", 4096));
    request.cwd = TRY(resolve_existing_workspace_path(context.root, cwd_text));
    std::error_code ec;
    if (!std::filesystem::is_directory(request.cwd, ec)) return fail("shell.exec cwd must be a workspace directory");
    std::uint64_t requested = 10000;
    if (auto timeout = optional_u64_argument(arguments, "timeoutMs"))
        requested = std::clamp<std::uint64_t>(*timeout, 100, 30000);
    request.timeout = std::chrono::milliseconds(std::min(requested, quarn_tool_budget_millis(context.time_limit)));
    request.cwd_text = TRY(workspace_path_text(request.cwd));
    return request;
}

Result<BuiltinToolExecution> execute_shell_exec(const QuarnToolContext& context, const nlohmann::json& arguments) {
    const ShellExecRequest request = TRY(parse_shell_exec_request(context, arguments));
    const auto& command = request.command;
    const auto& cwd = request.cwd;
    const auto timeout = request.timeout;
    const std::string& shown_cwd = request.cwd_text;

    auto cwd_fd = open_confined_workspace_file(context.root, cwd, O_RDONLY | O_DIRECTORY);
    if (!cwd_fd) return fail("Unable to start approved shell command: " + cwd_fd.error());
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(*cwd_fd);
        return fail("Unable to capture shell stdout: " + platform::errno_text(error));
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(*cwd_fd);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail("Unable to capture shell stderr: " + platform::errno_text(error));
    }
    auto pid = spawn_shell_command(command, *cwd_fd, out_pipe[1], err_pipe[1]);
    ::close(*cwd_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!pid) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail(pid.error());
    }

    ShellOutputReader out, err;
    auto out_started = start_shell_reader(out, out_pipe[0]);
    auto err_started = out_started ? start_shell_reader(err, err_pipe[0]) : (::close(err_pipe[0]), Status());
    if (!out_started || !err_started) {
        ::kill(-*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        finish_shell_readers(out, err);
        return fail(!out_started ? "Unable to capture shell stdout" : "Unable to capture shell stderr");
    }

    const auto started = std::chrono::steady_clock::now();
    int exit_code = 0;
    bool timed_out = false;
    std::optional<std::string> failure;
    while (true) {
        int status = 0;
        const pid_t waited = ::waitpid(*pid, &status, WNOHANG);
        if (waited < 0 && errno == EINTR) continue;
        if (waited < 0) {
            failure = "Unable to inspect shell command status: " + platform::errno_text(errno);
            ::kill(-*pid, SIGKILL);
            break;
        }
        if (waited == *pid) {
            exit_code = shell_exit_code(status);
            break;
        }
        if (std::chrono::steady_clock::now() - started < timeout) {
            std::this_thread::sleep_for(shell_poll_interval);
            continue;
        }
        // The whole group goes, so nothing the command started outlives the time-out in it.
        ::kill(-*pid, SIGKILL);
        pid_t reaped;
        do reaped = ::waitpid(*pid, &status, 0);
        while (reaped < 0 && errno == EINTR);
        if (reaped < 0) failure = "Unable to stop timed-out shell command: " + platform::errno_text(errno);
        exit_code = 1;
        timed_out = true;
        break;
    }
    finish_shell_readers(out, err);
    if (failure) return fail(*failure);
    const std::string stdout_text = TRY(shell_stream_text(out, "Shell stdout capture failed"));
    const std::string stderr_text = TRY(shell_stream_text(err, "Shell stderr capture failed"));

    nlohmann::json details = quarn_tool_receipt_details("shell.exec", arguments, timed_out ? "timed_out" : "completed");
    details["cwd"] = shown_cwd;
    details["exitCode"] = exit_code;
    details["timedOut"] = timed_out;
    details["stdoutBytes"] = stdout_text.size();
    details["stderrBytes"] = stderr_text.size();
    details["stdoutTruncated"] = out.output.truncated;
    details["stderrTruncated"] = err.output.truncated;
    details["wildcardApproval"] = false;
    return make_builtin_tool_execution(timed_out ? "Quarn stopped an approved shell command at its hard timeout"
                                                 : "Quarn completed an explicitly approved shell command",
                                       {{"ok", !timed_out && exit_code == 0},
                                        {"exitCode", exit_code},
                                        {"timedOut", timed_out},
                                        {"stdout", stdout_text},
                                        {"stderr", stderr_text},
                                        {"stdoutTruncated", out.output.truncated},
                                        {"stderrTruncated", err.output.truncated}},
                                       std::move(details));
}

}  // namespace orvel
