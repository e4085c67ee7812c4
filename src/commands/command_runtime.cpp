#include "commands/command_runtime.h"

#include <thread>
#include <vector>

#include <asio.hpp>

namespace orvel {

struct CommandRuntime::Pools {
    asio::io_context tasks;
    asio::executor_work_guard<asio::io_context::executor_type> tasks_guard{tasks.get_executor()};
    std::vector<std::thread> task_threads;
    asio::thread_pool blocking;

    explicit Pools(std::size_t blocking_threads) : blocking(blocking_threads) {}
};

CommandRuntime::CommandRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(blocking_threads == 0 ? 1 : blocking_threads)) {
    if (task_threads == 0) task_threads = 1;
    for (std::size_t i = 0; i < task_threads; ++i)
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
}

CommandRuntime::~CommandRuntime() { stop(); }

void CommandRuntime::spawn(std::function<void()> task) { asio::post(pools_->tasks, std::move(task)); }

void CommandRuntime::post_blocking(std::function<void()> job) { asio::post(pools_->blocking, std::move(job)); }

void CommandRuntime::stop() {
    if (!pools_) return;
    pools_->tasks_guard.reset();
    pools_->tasks.stop();
    for (auto& thread : pools_->task_threads)
        if (thread.joinable()) thread.join();
    pools_->task_threads.clear();
    pools_->blocking.stop();
    pools_->blocking.join();
}

}  // namespace orvel
