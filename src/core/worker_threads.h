#pragma once
// The process's own threads: named threads whose full names the core keeps (Linux
// shows only 15 bytes of a name), unnamed helpers, the 8 MiB-stack thread of the
// start-up, and the thread bodies that coordinate through shared atomic flags.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace orvel {

// Starts a detached thread carrying `name`; the error is "failed to spawn thread
// <name>: <cause>" when the system cannot create it. The starter decides what a
// failure means.
Status spawn_named_thread(std::string name, std::function<void()> body);
// As spawn_named_thread, but the caller owns (joins or detaches) the thread.
Result<std::thread> start_named_thread(std::string name, std::function<void()> body);

// Joins the thread it holds when its scope ends, a throw included: a thread that
// writes into its starter's frame must never outlive it, and a joinable thread
// destroyed unjoined ends the process.
class JoinOnExit {
public:
    explicit JoinOnExit(std::thread* thread) : thread_(thread) {}
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        if (thread_ && thread_->joinable()) thread_->join();
    }

private:
    std::thread* thread_;
};

// The cores the calling thread may run on (its affinity), at least one.
unsigned usable_cores();

// The full name of the calling thread when it was started as a named thread.
std::optional<std::string> current_thread_name_for_testing();
// Full names of the named threads still running, in start order.
std::vector<std::string> running_thread_names_for_testing();

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// The error is "unable to create thread with 8MiB stack" style text when the
// thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body,
                                std::string_view creation_error);

// Text for standard error: at most `limit` Unicode scalars, never cut inside one.
std::string cut_to_scalars(std::string_view text, std::size_t limit);

// "orvel-account-session-cleanup": one pass, then clear `running`; a rerun asked
// for during the pass (read and cleared at once) starts the worker again.
struct AccountSessionCleanupWorkerFlags {
    std::atomic<bool> running{false};
    std::atomic<bool> rerun_requested{false};
};
void run_account_session_cleanup_thread(AccountSessionCleanupWorkerFlags& flags, const std::function<void()>& pass,
                                        const std::function<void()>& respawn);

// "pellion-remote-turn": the remote-turn coordinator's pass.
struct RemoteTurnCoordinatorFlags {
    std::atomic<bool> wake_pending{false};
    std::atomic<bool> running{false};
    std::atomic<unsigned> consecutive_failures{0};
};
struct RemoteTurnCoordinatorHooks {
    // One pass of the queue: whether more work waits, or the error text.
    std::function<Result<bool>()> drive_pass;
    // wake_pellion_remote_turn_coordinator
    std::function<void()> wake;
    // Starts "pellion-remote-turn-retry", which sleeps for the delay, then wakes.
    std::function<void(std::chrono::milliseconds)> schedule_retry;
    // Hides secret-looking substrings of an error before it is written.
    std::function<std::string(std::string_view)> redact;
    std::function<void(std::string_view line)> write_error_line;
};
// 250 ms shifted left by min(failures_before, 7): 250, 500, ... 32000 ms.
std::chrono::milliseconds remote_turn_retry_delay(unsigned failures_before);
void run_remote_turn_coordinator_pass(RemoteTurnCoordinatorFlags& flags, const RemoteTurnCoordinatorHooks& hooks);
// Sets the wake flag and, when no coordinator runs, marks it running and calls
// `start` (which starts the thread); a start that fails clears the running flag.
void wake_remote_turn_coordinator(RemoteTurnCoordinatorFlags& flags, const std::function<Status()>& start);

// "ombrel-messages-refresh": after `delay`, emits only when `number` is still the
// latest generation, so a burst of requests gives one event.
void run_messages_refresh_thread(const std::atomic<std::uint64_t>& generation, std::uint64_t number,
                                 const std::function<void()>& emit,
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(250));

}  // namespace orvel
