/*
 * Runs an MCP server as a child process and exchanges one JSON message per line over its pipes.
 * start checks the configuration, launches the child and starts two threads: one cuts standard
 * output into lines and queues them in McpLineChannel, the other keeps the first part of standard
 * error in McpStderrBuffer. send_request writes on the caller's thread, then takes lines off the
 * queue until one carries its id or the deadline passes. The threads share only those two
 * mutex-guarded structures with the session. close must stop and join them before the process,
 * which owns the pipes, is dropped.
 */
#include "quarn/mcp/mcp_stdio_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/process_exit.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "quarn/provider/secret_redaction.h"

namespace orvel::quarn {

using McpClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the reader threads look up from a silent pipe to see whether the
// session is being closed.
constexpr milliseconds kMcpReaderPollInterval{50};
// Lines queued beyond this make the reader stop reading until the caller takes
// some, so a server flooding its output fills its own pipe, not our memory.
constexpr std::size_t kMcpQueuedLineBytesLimit = 4 * 1024 * 1024;

// One condition variable serves both directions: the reader waits for room, the caller for a line
// or the end. queued_bytes is the summed size of lines and changes only under the mutex, together
// with the queue.
struct McpLineChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    bool closed = false;      // the reader has stopped
    bool overflowed = false;  // it stopped at a line over the cap
    bool stopping = false;    // the session is closing
};

// bytes never grows past kMcpStderrCapBytes. finished is set on every way out of the collector, so
// a waiter is released early once no more text can come.
struct McpStderrBuffer {
    std::mutex mutex;
    std::condition_variable finished_changed;
    std::string bytes;
    bool stopping = false;
    bool finished = false;  // the collector reached the end of the stream
};

namespace {

enum class McpLineWait { line, timed_out, closed, overflowed };

bool wait_mcp_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A hang-up or pipe error also makes poll return above 0, so the following read gets to see
    // the end. A poll that fails counts as not readable, and the caller's loop tries again.
    int ready = ::poll(&entry, 1, static_cast<int>(kMcpReaderPollInterval.count()));
    return ready > 0;
}

// One read of at most `capacity` bytes: the count, 0 at the end, -1 on an error.
ssize_t read_mcp_pipe(int fd, char* buffer, std::size_t capacity) {
    while (true) {
        ssize_t count = ::read(fd, buffer, capacity);
        if (count >= 0) return count;
        if (errno == EINTR || errno == EAGAIN) return -2;
        return -1;
    }
}

bool mcp_channel_stopping(McpLineChannel& channel) {
    std::lock_guard lock(channel.mutex);
    return channel.stopping;
}

// False once the session is closing.
bool push_mcp_line(McpLineChannel& channel, std::string line) {
    std::unique_lock lock(channel.mutex);
    // The limit is tested against what is already queued, not counting the new line, so the queue
    // may pass 4 MiB by one line and a long line cannot wait forever for room that would never be
    // enough.
    channel.changed.wait(lock, [&] { return channel.stopping || channel.queued_bytes < kMcpQueuedLineBytesLimit; });
    if (channel.stopping) return false;
    channel.queued_bytes += line.size();
    channel.lines.push_back(std::move(line));
    channel.changed.notify_all();
    return true;
}

void run_mcp_stdout_reader(int fd, std::shared_ptr<McpLineChannel> channel) {
    std::string pending;
    char buffer[8192];
    bool overflowed = false;
    bool reading = true;
    while (reading && !mcp_channel_stopping(*channel)) {
        if (!wait_mcp_readable(fd)) continue;
        ssize_t count = read_mcp_pipe(fd, buffer, sizeof buffer);
        if (count == -2) continue;
        if (count < 0) {
            reading = false;
            break;
        }
        // The end of the stream leaves reading true, which lets the unfinished line below be
        // queued; a read error clears it and that line is dropped.
        if (count == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(count));
        while (!chunk.empty()) {
            auto newline = chunk.find('\n');
            // With "{" pending, a chunk of "}\r\n[" completes the line "{}" and leaves "[" pending
            // for the next read.
            if (newline == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            pending.append(chunk.substr(0, newline));
            chunk.remove_prefix(newline + 1);
            // Stripped after joining, because the CR and its line feed can arrive in separate
            // reads.
            if (!pending.empty() && pending.back() == '\r') pending.pop_back();
            // Bytes that are not UTF-8 end the stream like a read error.
            if (!is_valid_utf8(pending) || !push_mcp_line(*channel, std::move(pending))) {
                reading = false;
                break;
            }
            pending.clear();
        }
        // Only the unfinished remainder is measured here, so a server that never sends a line feed
        // cannot make pending grow without end.
        if (reading && pending.size() > kMcpMessageCapBytes) {
            overflowed = true;
            reading = false;
        }
    }
    // A last line without its line feed still counts.
    if (reading && !overflowed && !pending.empty() && is_valid_utf8(pending))
        push_mcp_line(*channel, std::move(pending));
    std::lock_guard lock(channel->mutex);
    // Set after the last push, so the caller finds every queued line before it is told of the end.
    channel->closed = true;
    channel->overflowed = overflowed;
    channel->changed.notify_all();
}

void collect_mcp_stderr(int fd, McpStderrBuffer& buffer) {
    char chunk[2048];
    while (true) {
        {
            std::lock_guard lock(buffer.mutex);
            if (buffer.stopping) return;
        }
        if (!wait_mcp_readable(fd)) continue;
        ssize_t count = read_mcp_pipe(fd, chunk, sizeof chunk);
        if (count == -2) continue;
        if (count <= 0) return;
        std::lock_guard lock(buffer.mutex);
        // The first bytes are kept; the rest is drained so the child never blocks.
        std::size_t room = kMcpStderrCapBytes - std::min(kMcpStderrCapBytes, buffer.bytes.size());
        // With 16 000 bytes held and 2 048 read, room is 384 and only those are added; once full,
        // room is 0.
        buffer.bytes.append(chunk, std::min(room, static_cast<std::size_t>(count)));
    }
}

void run_mcp_stderr_collector(int fd, std::shared_ptr<McpStderrBuffer> buffer) {
    collect_mcp_stderr(fd, *buffer);
    std::lock_guard lock(buffer->mutex);
    buffer->finished = true;
    buffer->finished_changed.notify_all();
}

// A server that died usually said why on standard error; give the collector a
// moment to take the last of it before the detail is read.
void await_mcp_stderr_end(McpStderrBuffer& buffer, milliseconds wait) {
    std::unique_lock lock(buffer.mutex);
    buffer.finished_changed.wait_for(lock, wait, [&] { return buffer.finished; });
}

McpLineWait pop_mcp_line(McpLineChannel& channel, milliseconds wait, std::string& line) {
    std::unique_lock lock(channel.mutex);
    channel.changed.wait_for(lock, wait, [&] { return !channel.lines.empty() || channel.closed; });
    // Queued lines come before the closed flag, so a reply sent just before the server exited is
    // still delivered.
    if (!channel.lines.empty()) {
        line = std::move(channel.lines.front());
        channel.lines.pop_front();
        channel.queued_bytes -= std::min(channel.queued_bytes, line.size());
        channel.changed.notify_all();
        return McpLineWait::line;
    }
    if (channel.closed) return channel.overflowed ? McpLineWait::overflowed : McpLineWait::closed;
    return McpLineWait::timed_out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        // The kept bytes may stop in the middle of a character, so malformed input is expected
        // here. The loop relies on each decoded length being at least 1 to reach its end.
        auto decoded = utf8::decode_at(bytes, at);
        utf8::append(out, decoded.scalar);
        at += decoded.length;
    }
    return out;
}

// The names copied from the app's own environment; the rest of it stays private.
constexpr std::string_view kMcpInheritedEnvironmentNames[] = {"PATH",    "Path", "PATHEXT", "SystemRoot", "WINDIR",
                                                              "COMSPEC", "TEMP", "TMP",     "LANG",       "LC_ALL"};

// Without this, writing to a server that has died would raise SIGPIPE, whose default action ends
// the whole app; ignored, the write fails with EPIPE and becomes an ordinary error.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { platform::ignore_sigpipe_process_wide(); });
}

}  // namespace

bool is_valid_mcp_environment_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string describe_mcp_exit_status(int exit_code) {
    auto code = static_cast<std::uint32_t>(exit_code);
    // Codes with the top bit set are shown in hex: -1 gives "exit code: 0xffffffff", while 1 gives
    // "exit code: 1".
    if (code & 0x80000000U) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", code);
        return std::string("exit code: ") + text;
    }
    return "exit code: " + std::to_string(exit_code);
}

Result<std::unique_ptr<McpStdioSession>> McpStdioSession::start(const QuarnMcpServerConfig& config,
                                                                const McpEnvironment& environment,
                                                                const McpTransportLimits& limits) {
    auto command = config.command ? trim_unicode_whitespace(*config.command) : std::string_view();
    if (command.empty()) return fail("stdio MCP server requires a command");

    platform::ProcessSpec spec;
    spec.argv.emplace_back(command);
    spec.argv.insert(spec.argv.end(), config.args.begin(), config.args.end());
    spec.clear_environment = true;
    // The child's environment starts empty; a listed name that is unset or not UTF-8 is left out.
    for (auto name : kMcpInheritedEnvironmentNames) {
        const char* value = ::getenv(std::string(name).c_str());
        if (value && is_valid_utf8(value)) spec.environment.push_back({std::string(name), std::string(value)});
    }
    for (const auto& [name, value] : environment) {
        if (!is_valid_mcp_environment_name(name))
            return fail("MCP environment names may use only letters, numbers, and underscores");
        // The C environment ends a value at a NUL, so it would reach the child cut short.
        if (value.find('\0') != std::string::npos)
            return fail("MCP environment value for " + name + " contains a null byte");
        spec.environment.push_back({name, value});
    }

    // A server started once the quit is asked for would run on to the exit's end:
    // the exit's sweep of owned processes may already have passed it.
    constexpr std::string_view kQuitting = "MCP server was not started: ORVEL OS is quitting";
    if (is_process_exiting()) return fail(std::string(kQuitting));
    ignore_sigpipe_once();
    auto process = platform::OwnedProcess::start_held(spec);
    if (!process) return fail("MCP server failed to start: " + process.error());
    // Asked again because the quit may have begun while the child was being created; it has not
    // been resumed yet, and returning drops it.
    if (is_process_exiting()) return fail(std::string(kQuitting));
    if (auto resumed = (*process)->resume(); !resumed) return fail("MCP server failed to start: " + resumed.error());

    std::unique_ptr<McpStdioSession> session(new McpStdioSession());
    session->limits_ = limits;
    session->process_ = std::move(*process);
    if (session->process_->stdin_fd() < 0) return fail("MCP server stdin is unavailable");
    if (session->process_->stdout_fd() < 0) return fail("MCP server stdout is unavailable");
    if (session->process_->stderr_fd() < 0) return fail("MCP server stderr is unavailable");
    // Writes wait on poll with the request's deadline, never in write() itself.
    int input = session->process_->stdin_fd();
    ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);

    session->lines_ = std::make_shared<McpLineChannel>();
    session->stderr_ = std::make_shared<McpStderrBuffer>();
    try {
        session->stdout_reader_ = std::thread(run_mcp_stdout_reader, session->process_->stdout_fd(), session->lines_);
        session->stderr_collector_ =
            std::thread(run_mcp_stderr_collector, session->process_->stderr_fd(), session->stderr_);
    } catch (const std::system_error& error) {
        // If the second thread cannot be created, the first is already running; destroying the
        // session stops and joins it, as destroying a joinable std::thread would end the program.
        return fail(std::string("MCP server failed to start: ") + error.what());
    }
    return session;
}

McpStdioSession::~McpStdioSession() { close(); }

int McpStdioSession::pid() const { return process_ ? process_->pid() : -1; }

Status McpStdioSession::write_message(const nlohmann::json& message) {
    std::string text = to_compact_json(message);
    if (text.size() > kMcpMessageCapBytes) return fail("MCP request exceeds the 512 KiB safety cap");
    if (input_closed_ || !process_ || process_->stdin_fd() < 0) return fail("MCP server input is closed");
    // Control characters inside JSON strings are escaped, so the line feed added here is the only
    // one and marks the end of the message.
    text.push_back('\n');
    const int fd = process_->stdin_fd();
    const auto deadline = McpClock::now() + limits_.request_timeout;
    std::string_view rest(text);
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN)
            return fail("Unable to write to MCP server: " + platform::errno_text(errno));
        // A server that stops reading its input cannot hold the caller past the deadline.
        auto remaining = std::chrono::duration_cast<milliseconds>(deadline - McpClock::now());
        if (remaining.count() <= 0) return fail("Unable to write to MCP server: timed out");
        pollfd entry{fd, POLLOUT, 0};
        ::poll(&entry, 1, static_cast<int>(std::min<milliseconds::rep>(remaining.count(), 100)));
    }
    return {};
}

Result<nlohmann::json> McpStdioSession::send_request(std::string_view method, const nlohmann::json& params) {
    const std::uint64_t id = next_id_++;
    TRY(write_message(build_mcp_request(id, method, params)));
    // A new deadline starts after the write, so with the default 10 s limit a call can take about
    // 20 s in all. Skipped lines do not extend it.
    const auto deadline = McpClock::now() + limits_.request_timeout;
    const std::string timed_out = "MCP server timed out while handling " + std::string(method);
    while (true) {
        auto remaining = std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(deadline - McpClock::now()));
        if (remaining.count() == 0) {
            auto exited = process_->poll_exit();
            // An exited server normally shows up as a closed channel first. This catches one whose
            // output pipe is still held open, for example by a process it started.
            if (exited && *exited) {
                await_mcp_stderr_end(*stderr_, milliseconds{200});
                return fail("MCP server crashed before replying (" + describe_mcp_exit_status(**exited) +
                            "): " + stderr_detail());
            }
            return fail(timed_out);
        }
        std::string line;
        switch (pop_mcp_line(*lines_, remaining, line)) {
            case McpLineWait::timed_out:
                continue;  // the deadline check above decides between a crash and a time-out
            case McpLineWait::closed:
                await_mcp_stderr_end(*stderr_, milliseconds{500});
                return fail("MCP server closed its output unexpectedly: " + stderr_detail());
            case McpLineWait::overflowed:
                return fail("MCP server output line exceeds the 512 KiB safety cap");
            case McpLineWait::line:
                break;
        }
        if (trim_unicode_whitespace(line).empty()) continue;
        auto message = parse_json_strict(line);
        if (!message) return fail("MCP server returned malformed JSON-RPC output");
        // Anything else is passed over: server notifications, or a late reply to an earlier
        // request that had timed out.
        if (mcp_message_has_id(*message, id)) return read_mcp_response(*message);
    }
}

Status McpStdioSession::send_notification(std::string_view method, const nlohmann::json& params) {
    return write_message(build_mcp_notification(method, params));
}

std::string McpStdioSession::stderr_detail() const {
    std::string bytes;
    {
        // Copied under the lock so that decoding and redacting do not hold up the collector.
        std::lock_guard lock(stderr_->mutex);
        bytes = stderr_->bytes;
    }
    std::string text = redact_secret_values(trim_unicode_whitespace(decode_utf8_lossy(bytes)));
    if (text.empty()) return "no safe stderr detail";
    return text;
}

void McpStdioSession::close() {
    if (closed_) return;
    // Set at once, so a second call, such as the destructor's after an explicit close, does
    // nothing.
    closed_ = true;
    if (process_) {
        // Closing standard input tells a well-behaved server to finish. It gets close_grace to do
        // so, looked at every 20 ms; if it is still there, or its state cannot be read, it is
        // terminated.
        process_->close_stdin();
        input_closed_ = true;
        const auto started = McpClock::now();
        bool exited = false;
        while (true) {
            auto polled = process_->poll_exit();
            if (!polled) break;
            if (*polled) {
                exited = true;
                break;
            }
            if (McpClock::now() - started >= limits_.close_grace) break;
            std::this_thread::sleep_for(milliseconds{20});
        }
        if (!exited) (void)process_->terminate(milliseconds{0}, milliseconds{2'000});
    }
    if (lines_) {
        std::lock_guard lock(lines_->mutex);
        // Wakes a reader waiting for room in a full queue; one waiting on a silent pipe sees the
        // flag after its current 50 ms poll.
        lines_->stopping = true;
        lines_->changed.notify_all();
    }
    if (stderr_) {
        std::lock_guard lock(stderr_->mutex);
        stderr_->stopping = true;
    }
    // The threads read from descriptors that belong to the process, so they must be finished
    // before it is reset; otherwise they could read a closed or reused descriptor.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_collector_.joinable()) stderr_collector_.join();
    // Dropping the process ends whatever of its tree is still alive and closes the pipes.
    process_.reset();
}

}  // namespace orvel::quarn
