/*
 * Funnels sync asks from several threads into passes that run one at a time. Asks queue in kept_
 * with a promise each; a pass takes the whole queue under mutex_, runs with the lock released and
 * fulfils the promises by position. running_, guarded by the same mutex, decides whether an ask
 * starts a pass or waits for the next.
 */
#include "ombrel/doorbell/continuity_sync_flight.h"

#include <exception>
#include <utility>

namespace orvel {

std::shared_future<Result<bool>> ContinuitySyncFlight::ask(ContinuitySyncAsk ask) {
    std::unique_lock lock(mutex_);
    auto& waiting = kept_.emplace_back(Waiting{std::move(ask), {}});
    auto answer = waiting.answer.get_future().share();
    if (!running_) start_thread_locked(lock);
    return answer;
}

Result<bool> ContinuitySyncFlight::run_or_wait(ContinuitySyncAsk ask) {
    std::unique_lock lock(mutex_);
    if (running_) {
        auto answer = kept_.emplace_back(Waiting{std::move(ask), {}}).answer.get_future();
        // Released before waiting, because the next pass needs the mutex to take this ask.
        lock.unlock();
        return answer.get();
    }
    running_ = true;
    std::vector<Waiting> taken = std::exchange(kept_, {});
    auto answer = taken.emplace_back(Waiting{std::move(ask), {}}).answer.get_future();
    lock.unlock();
    run_one_pass(taken);
    lock.lock();
    if (kept_.empty())
        running_ = false;
    else
        start_thread_locked(lock);
    lock.unlock();
    return answer.get();
}

std::size_t ContinuitySyncFlight::kept() {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

// start_ is called with mutex_ held, so it must not run the body on the calling thread: run_passes
// locks the same mutex.
void ContinuitySyncFlight::start_thread_locked(std::unique_lock<std::mutex>&) {
    running_ = true;
    // The thread takes what is kept once it runs, so asks made until then share its first pass.
    auto started = start_(kept_.front().ask, [this] { run_passes({}); });
    if (started) return;
    running_ = false;
    for (auto& waiting : std::exchange(kept_, {})) waiting.answer.set_value(fail(started.error()));
}

void ContinuitySyncFlight::run_passes(std::vector<Waiting> taken) {
    for (;;) {
        if (taken.empty()) {
            std::lock_guard lock(mutex_);
            // Testing for asks and clearing running_ share one lock; otherwise an ask queued in
            // between would wait for a pass that nobody starts.
            if (kept_.empty()) {
                running_ = false;
                return;
            }
            taken = std::exchange(kept_, {});
        }
        run_one_pass(taken);
        taken.clear();
    }
}

void ContinuitySyncFlight::run_one_pass(std::vector<Waiting>& taken) {
    std::vector<ContinuitySyncAsk> asks;
    asks.reserve(taken.size());
    for (const auto& waiting : taken) asks.push_back(waiting.ask);
    try {
        auto answers = pass_(asks);
        // With three asks and two answers, the third gets the error below.
        for (std::size_t i = 0; i < taken.size(); ++i)
            taken[i].answer.set_value(i < answers.size() ? std::move(answers[i])
                                                         : Result<bool>(fail("continuity sync pass gave no answer")));
    } catch (...) {
        // Whoever waits for the answer meets the exception as a call of its own would have.
        for (auto& waiting : taken) waiting.answer.set_exception(std::current_exception());
    }
}

}  // namespace orvel
