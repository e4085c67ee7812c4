#include "commands/command_runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "commands/command_lanes.h"

namespace orvel {

namespace {

// A wait on another machine starts a program (ssh) and then uses no processor; a
// crowd of them starting together must not take it from the calls the user waits
// for. The niceness is the thread's, and the programs it starts inherit it.
constexpr int kWaitingThreadNiceness = 10;

// A read that walks what the user keeps (every memory record) can keep a core busy
// for as long as a screen polls it; beside it, a save the user waits for gets most of
// a short processor, and the read still gets all of an idle one.
constexpr int kReadingThreadNiceness = 10;

void lower_thread_priority(int niceness) {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

}  // namespace

struct CommandRuntime::Pools {
    asio::io_context tasks;
    asio::executor_work_guard<asio::io_context::executor_type> tasks_guard{tasks.get_executor()};
    std::vector<std::thread> task_threads;
    asio::thread_pool blocking;
    asio::thread_pool lanes;
    asio::thread_pool waiting;
    asio::thread_pool reading;
    // When the next wait may begin: they begin one by one, so the programs a crowd of them
    // starts (one ssh each) never take the processor together when they all time out at once.
    std::mutex waiting_start_mutex;
    std::condition_variable waiting_start_stopped;
    std::chrono::steady_clock::time_point next_waiting_start{};
    bool stopping = false;
    // Set by stop(): work that has not begun is let go unrun, and destroyed by the
    // thread that finds it, so what it owns answers its call before stop() returns.
    std::atomic<bool> dropping{false};
    // Held shared from the look at `dropping` to the end of the post, and alone by
    // stop() to set it: work is either in a pool before stop() joins it, or never.
    std::shared_mutex posting;

    // Posts `handler` unless the runtime is stopping; false when it is not posted,
    // and the caller destroys the work there.
    template <class Executor, class Handler>
    bool post_unless_dropping(Executor& executor, Handler&& handler) {
        std::shared_lock lock(posting);
        if (dropping) return false;
        asio::post(executor, std::forward<Handler>(handler));
        return true;
    }

    // Holds the calling wait until its turn to begin; false once the runtime is stopping,
    // when the wait is dropped unrun.
    bool wait_for_waiting_turn() {
        std::unique_lock lock(waiting_start_mutex);
        const auto turn = std::max(std::chrono::steady_clock::now(), next_waiting_start);
        next_waiting_start = turn + kWaitingStartSpacing;
        return !waiting_start_stopped.wait_until(lock, turn, [this] { return stopping; });
    }

    void stop_waiting_turns() {
        {
            std::lock_guard lock(waiting_start_mutex);
            stopping = true;
        }
        waiting_start_stopped.notify_all();
    }

    Pools(std::size_t blocking_threads, std::size_t lane_threads, std::size_t waiting_threads)
        : blocking(blocking_threads), lanes(lane_threads), waiting(waiting_threads), reading(lane_threads) {}
};

std::size_t CommandRuntime::table_lane_threads() { return command_lanes(CommandTable::standard()).size() + 1; }

CommandRuntime::CommandRuntime(std::size_t task_threads, std::size_t blocking_threads, std::size_t lane_threads,
                               std::size_t waiting_threads)
    : task_threads_(task_threads == 0 ? 1 : task_threads),
      blocking_threads_(blocking_threads == 0 ? 1 : blocking_threads),
      lane_threads_(lane_threads == 0 ? 1 : lane_threads),
      waiting_threads_(waiting_threads == 0 ? 1 : waiting_threads) {}

CommandRuntime::~CommandRuntime() { stop(); }

// The workers start with the first task or job, not with the program:
// the browser shell is ready sooner and a runtime never called holds none.
CommandRuntime::Pools* CommandRuntime::started_pools() {
    std::call_once(started_, [this] {
        pools_ = std::make_unique<Pools>(blocking_threads_, lane_threads_, waiting_threads_);
        for (std::size_t i = 0; i < task_threads_; ++i)
            pools_->task_threads.emplace_back([pools = pools_.get()] {
                // A task that throws must not take the worker down with it.
                for (;;) {
                    try {
                        pools->tasks.run();
                        return;
                    } catch (...) {
                    }
                }
            });
    });
    return pools_.get();
}

// Work handed in while the runtime stops is destroyed where it is handed in.
CommandRuntime::Pools* CommandRuntime::accepting_pools() {
    auto* pools = started_pools();
    return pools && !pools->dropping ? pools : nullptr;
}

void CommandRuntime::spawn(std::function<void()> task) {
    auto* pools = accepting_pools();
    if (!pools) return;
    (void)pools->post_unless_dropping(pools->tasks, [pools, task = std::move(task)] {
        if (!pools->dropping) task();
    });
}

namespace {
thread_local bool is_blocking_pool_thread = false;
}  // namespace

bool CommandRuntime::on_blocking_pool() { return is_blocking_pool_thread; }

void CommandRuntime::post_blocking(std::function<void()> job) {
    auto* pools = accepting_pools();
    if (!pools) return;
    (void)pools->post_unless_dropping(pools->blocking, [pools, job = std::move(job)] {
        is_blocking_pool_thread = true;
        if (!pools->dropping) job();
    });
}

void CommandRuntime::post_lane(std::function<void()> job) {
    auto* pools = accepting_pools();
    if (!pools) return;
    (void)pools->post_unless_dropping(pools->lanes, [pools, job = std::move(job)] {
        if (!pools->dropping) job();
    });
}

void CommandRuntime::post_waiting(std::function<void()> job) {
    auto* pools = accepting_pools();
    if (!pools) return;
    (void)pools->post_unless_dropping(pools->waiting, [pools, job = std::move(job)] {
        lower_thread_priority(kWaitingThreadNiceness);
        if (!pools->dropping && pools->wait_for_waiting_turn()) job();
    });
}

void CommandRuntime::run_at_reading_priority(std::function<void()> job) {
    struct Handoff {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    // Marks the hand-off done when the job has run, or when a stopping pool destroys it unrun.
    struct Job {
        std::shared_ptr<Handoff> handoff;
        std::function<void()>* job;
        const std::atomic<bool>* dropping;
        Job(std::shared_ptr<Handoff> handoff, std::function<void()>* job, const std::atomic<bool>* dropping)
            : handoff(std::move(handoff)), job(job), dropping(dropping) {}
        Job(Job&& other) noexcept : handoff(std::move(other.handoff)), job(other.job), dropping(other.dropping) {}
        Job(const Job&) = delete;
        ~Job() {
            if (!handoff) return;
            std::lock_guard lock(handoff->mutex);
            handoff->done = true;
            handoff->ended.notify_all();
        }
        void operator()() {
            lower_thread_priority(kReadingThreadNiceness);
            if (!*dropping) (*job)();
        }
    };
    auto* pools = accepting_pools();
    if (!pools) return;
    auto handoff = std::make_shared<Handoff>();
    // Not posted, the job is destroyed here and the hand-off is done.
    (void)pools->post_unless_dropping(pools->reading, Job(handoff, &job, &pools->dropping));
    std::unique_lock lock(handoff->mutex);
    handoff->ended.wait(lock, [&] { return handoff->done; });
}

void CommandRuntime::stop() {
    // A runtime stopped before any work never starts its workers.
    std::call_once(started_, [] {});
    if (!pools_) return;
    // What is queued is not run but taken by the threads and destroyed, so every
    // job dropped has answered through what it owns by the time this returns; work
    // handed in meanwhile is destroyed where it is handed in.
    {
        std::unique_lock lock(pools_->posting);
        pools_->dropping = true;
    }
    pools_->stop_waiting_turns();
    pools_->tasks_guard.reset();
    for (auto& thread : pools_->task_threads)
        if (thread.joinable()) thread.join();
    pools_->task_threads.clear();
    for (auto* pool : {&pools_->lanes, &pools_->reading, &pools_->waiting, &pools_->blocking}) {
        pool->join();
        pool->stop();
    }
}

}  // namespace orvel
