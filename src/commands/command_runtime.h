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
    static constexpr std::size_t kLaneThreads = 12;
    // The least time between the starts of two waits on other machines.
    static constexpr std::chrono::milliseconds kWaitingStartSpacing{30};
    CommandRuntime(std::size_t task_threads = 4, std::size_t blocking_threads = 16,
                   std::size_t lane_threads = kLaneThreads, std::size_t waiting_threads = 32);
    ~CommandRuntime();
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;

    // Hands a detached task to the task workers; it runs later, never on the caller's thread.
    void spawn(std::function<void()> task);

    // Runs one blocking job on the blocking pool and waits for it. A job that did
    // not finish (it threw, or the runtime is stopping) gives "did not finish: <cause>",
    // so a caller can answer with its own worker-failure text.
    template <class F>
    auto run_blocking(F job) -> Result<std::invoke_result_t<F>>;

    // Detached jobs: on the blocking pool, on the pool of long synchronous calls, and
    // on the pool of waits on other machines (at a lower priority, which the programs
    // its jobs start inherit, and begun at least kWaitingStartSpacing apart). A job
    // dropped unrun by stop() is destroyed, so what it owns can still answer its call.
    void post_blocking(std::function<void()> job);
    void post_lane(std::function<void()> job);
    void post_waiting(std::function<void()> job);

    // Stops taking work and joins every thread; pending tasks are dropped.
    void stop();

private:

    struct Pools;
    // The pools once the first work arrived; nothing after stop().
    Pools* started_pools();

    std::size_t task_threads_;
    std::size_t blocking_threads_;
    std::size_t lane_threads_;
    std::size_t waiting_threads_;
    std::once_flag started_;
    std::unique_ptr<Pools> pools_;
};

template <class F>
auto CommandRuntime::run_blocking(F job) -> Result<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_blocking([promise, job = std::move(job)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                job();
                promise->set_value();
            } else {
                promise->set_value(job());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    try {
        if constexpr (std::is_void_v<T>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (const std::future_error&) {
        return fail("did not finish: the blocking pool stopped");
    } catch (const std::exception& error) {
        return fail(std::string("did not finish: ") + error.what());
    } catch (...) {
        return fail("did not finish: unknown failure");
    }
}

}  // namespace orvel
