#pragma once
// One run of a piece of work per key at a time: an asker that comes while a run
// for its key is under way waits for that run and shares its answer (or its
// exception) instead of starting another. A run that has ended is not kept: the
// next asker runs the work afresh.
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvel {

template <class T>
class SingleFlight {
public:
    template <class Work>
    T run(const std::string& key, Work&& work) {
        auto joined = join(key);
        if (joined.leading) lead(key, *joined.leading, work);
        return joined.answer.get();
    }

    // As run, but an asker that joins a run under way waits at most `patience` for
    // it, its own limit whatever the runner set itself: nothing when the run has
    // not ended by then (it goes on, and its answer still reaches the others). The
    // asker that starts the run waits for the work whole.
    template <class Work, class Rep, class Period>
    std::optional<T> run_waiting_at_most(const std::string& key, Work&& work,
                                         std::chrono::duration<Rep, Period> patience) {
        auto joined = join(key);
        if (joined.leading)
            lead(key, *joined.leading, work);
        else if (joined.answer.wait_for(patience) != std::future_status::ready)
            return std::nullopt;
        return joined.answer.get();
    }

private:
    struct Joined {
        std::shared_future<T> answer;
        std::optional<std::promise<T>> leading;
    };

    Joined join(const std::string& key) {
        Joined joined;
        std::lock_guard lock(mutex_);
        if (auto found = running_.find(key); found != running_.end()) {
            joined.answer = found->second;
        } else {
            joined.leading.emplace();
            joined.answer = joined.leading->get_future().share();
            running_.emplace(key, joined.answer);
        }
        return joined;
    }

    template <class Work>
    void lead(const std::string& key, std::promise<T>& leading, Work& work) {
        try {
            leading.set_value(work());
        } catch (...) {
            leading.set_exception(std::current_exception());
        }
        std::lock_guard lock(mutex_);
        running_.erase(key);
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_future<T>> running_;
};

}  // namespace orvel
