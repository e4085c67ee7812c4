#pragma once
// The shell's IPC thread: page calls are handed to the core here, one at a time
// and in arrival order, so the event loop never waits on a command.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel::platform {

class IpcThread {
public:
    IpcThread();
    ~IpcThread();  // runs what is queued, then joins
    IpcThread(const IpcThread&) = delete;
    IpcThread& operator=(const IpcThread&) = delete;

    void post(std::function<void()> task);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvel::platform
