#pragma once
// One continuity sync pass at a time. A trigger that comes while a pass runs
// is kept and answered by the next pass, which takes every trigger kept
// meanwhile and so every change written before them: a burst of writes costs
// one more pass on one thread, never a thread and a pass each.
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel {

enum class ContinuitySyncTrigger { startup, sync_now, outbox, window_close, exit };

struct ContinuitySyncAsk {
    ContinuitySyncTrigger trigger = ContinuitySyncTrigger::outbox;
    std::optional<std::string> wake_key;
};

class ContinuitySyncFlight {
public:
    // One pass over the asks it took: one answer for each, in their order.
    using Pass = std::function<std::vector<Result<bool>>(const std::vector<ContinuitySyncAsk>&)>;
    // Starts a detached thread for the passes, named for the ask that started it.
    using Start = std::function<Status(const ContinuitySyncAsk& first, std::function<void()> body)>;

    ContinuitySyncFlight(Pass pass, Start start) : pass_(std::move(pass)), start_(std::move(start)) {}
    ContinuitySyncFlight(const ContinuitySyncFlight&) = delete;
    ContinuitySyncFlight& operator=(const ContinuitySyncFlight&) = delete;

    // Returns at once. When no pass runs, starts the thread; otherwise the ask
    // waits for the pass after the running one. A thread that cannot start
    // answers the asks it would have taken with its error.
    std::shared_future<Result<bool>> ask(ContinuitySyncAsk ask);
    // Runs the pass on the calling thread when none runs (the asks kept during
    // it go to a thread afterwards); otherwise waits for the next pass.
    Result<bool> run_or_wait(ContinuitySyncAsk ask);
    // The asks kept for the pass after the running one.
    std::size_t kept();

private:
    struct Waiting {
        ContinuitySyncAsk ask;
        std::promise<Result<bool>> answer;
    };
    // Runs passes until nothing is kept; the caller has set running_.
    void run_passes(std::vector<Waiting> taken);
    void run_one_pass(std::vector<Waiting>& taken);
    // With mutex_ held and something kept: starts the thread, or gives up.
    void start_thread_locked(std::unique_lock<std::mutex>& lock);

    Pass pass_;
    Start start_;
    std::mutex mutex_;
    std::vector<Waiting> kept_;
    bool running_ = false;
};

}  // namespace orvel
