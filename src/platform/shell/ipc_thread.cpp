/*
 * Runs posted tasks on one thread of its own, oldest first. post() and the destructor change the
 * shared queue and stop flag under the mutex, then wake loop(), which takes one task at a time.
 */
#include "platform/shell/ipc_thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace orvel::platform {

// The new thread uses the mutex, queue and flag at once, so thread_ has to stay the last member
// declared, after those are built.
IpcThread::IpcThread() : thread_([this] { loop(); }) {}

IpcThread::~IpcThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IpcThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void IpcThread::loop() {
    pthread_setname_np(pthread_self(), "orvel-ipc");
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue here means stopping; a stop with tasks left runs them first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // A command that throws must not take the IPC thread down with it; its
        // reply, released unanswered, rejects the call.
        try {
            // The mutex is released by now, so a task may itself call post() without deadlock.
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ORVEL OS IPC call failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "ORVEL OS IPC call failed\n");
        }
    }
}

}  // namespace orvel::platform
