#pragma once
// The async task runtime of the asynchronous commands: detached tasks on a few
// worker threads, and a separate pool for blocking work (files, probes, child
// processes, network calls), so a slow job never starves the task workers. Two
// more pools take work that must not queue behind either: the long synchronous
// calls moved off the calling thread, and waits on other machines, which hold a
// thread for seconds while using none of its time.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/result.h"

namespace orvel {

class CommandRuntime {
public:
    // A lane thread for each lane the command table names and one for an account
    // change, so a lane whose long call waits never keeps another from starting.
    static std::size_t table_lane_threads();
    // The least time between the starts of two waits on other machines.
    static constexpr std::chrono::milliseconds kWaitingStartSpacing{30};
    CommandRuntime(std::size_t task_threads = 4, std::size_t blocking_threads = 16,
                   std::size_t lane_threads = table_lane_threads(), std::size_t waiting_threads = 32);
    ~CommandRuntime();
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;

    // Hands a detached task to the task workers; it runs later, never on the caller's thread.
    void spawn(std::function<void()> task);

    // Runs one blocking job on the blocking pool and waits for it; on a thread of
    // that pool it runs the job there and then, so a job never waits for a pool
    // thread its own wait holds. A job that did not finish (it threw, or the
    // runtime is stopping) gives "did not finish: <cause>", so a caller can answer
    // with its own worker-failure text.
    template <class F>
    auto run_blocking(F job) -> Result<std::invoke_result_t<F>>;

    // The same without the wait: `then` gets the outcome as a task once the job
    // ended, so no task thread is held while the job runs. It gets it exactly once:
    // a job or a task a stopping runtime drops hands its outcome (for a job, "did
    // not finish: the blocking pool stopped") to `then` on the thread that drops it.
    // What `then` throws has nobody here to go to and is dropped: a `then` that
    // answers a call catches it itself (answer_after_blocking does).
    template <class F, class Then>
    void run_blocking(F job, Then then);

    // Detached jobs: on the blocking pool, on the pool of long synchronous calls, and
    // on the pool of waits on other machines (at a lower priority, which the programs
    // its jobs start inherit, and begun at least kWaitingStartSpacing apart). A job
    // dropped unrun by stop() is destroyed, so what it owns can still answer its call.
    void post_blocking(std::function<void()> job);
    void post_lane(std::function<void()> job);
    void post_waiting(std::function<void()> job);
    // Runs a long read on a thread of lower priority and waits for it, so the writes every
    // screen waits on take the processor first when it is short; a job a stopping runtime
    // drops unrun is destroyed before this returns.
    void run_at_reading_priority(std::function<void()> job);

    // Stops taking work and joins every thread; pending tasks are dropped.
    void stop();

private:
    // Whether the calling thread is one of the blocking pool's.
    static bool on_blocking_pool();
    template <class F>
    static auto outcome_of(F& job) -> Result<std::invoke_result_t<F>>;

    struct Pools;
    // The pools once the first work arrived; nothing after stop().
    Pools* started_pools();
    // The same, but nothing once stop() has begun.
    Pools* accepting_pools();

    std::size_t task_threads_;
    std::size_t blocking_threads_;
    std::size_t lane_threads_;
    std::size_t waiting_threads_;
    std::once_flag started_;
    std::unique_ptr<Pools> pools_;
};

template <class F>
auto CommandRuntime::outcome_of(F& job) -> Result<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<T>) {
            job();
            return {};
        } else {
            return job();
        }
    } catch (const std::exception& error) {
        return fail(std::string("did not finish: ") + error.what());
    } catch (...) {
        return fail("did not finish: unknown failure");
    }
}

template <class F>
auto CommandRuntime::run_blocking(F job) -> Result<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    if (on_blocking_pool()) return outcome_of(job);
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post_blocking([promise, job = std::move(job)]() mutable { promise->set_value(outcome_of(job)); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("did not finish: the blocking pool stopped");
    }
}

template <class F, class Then>
void CommandRuntime::run_blocking(F job, Then then) {
    using T = std::invoke_result_t<F>;
    struct Continuation {
        explicit Continuation(Then given) : then(std::move(given)) {}
        Continuation(const Continuation&) = delete;
        Continuation& operator=(const Continuation&) = delete;
        ~Continuation() { deliver(); }
        void deliver() {
            if (delivered) return;
            delivered = true;
            // Reached from a destructor when the runtime drops it: nothing may escape.
            try {
                then(std::move(outcome));
            } catch (...) {
            }
        }
        Then then;
        Result<T> outcome = fail("did not finish: the blocking pool stopped");
        bool delivered = false;
    };
    auto continuation = std::make_shared<Continuation>(std::move(then));
    post_blocking([this, continuation, job = std::move(job)]() mutable {
        continuation->outcome = outcome_of(job);
        spawn([continuation] { continuation->deliver(); });
    });
}

}  // namespace orvel
