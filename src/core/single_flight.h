#pragma once
// One run of a piece of work per key at a time: an asker that comes while a run
// for its key is under way waits for that run and shares its answer (or its
// exception) instead of starting another. A run that has ended is not kept: the
// next asker runs the work afresh.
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
        std::shared_future<T> answer;
        std::optional<std::promise<T>> leading;
        {
            std::lock_guard lock(mutex_);
            if (auto found = running_.find(key); found != running_.end()) {
                answer = found->second;
            } else {
                leading.emplace();
                answer = leading->get_future().share();
                running_.emplace(key, answer);
            }
        }
        if (leading) {
            try {
                leading->set_value(work());
            } catch (...) {
                leading->set_exception(std::current_exception());
            }
            std::lock_guard lock(mutex_);
            running_.erase(key);
        }
        return answer.get();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_future<T>> running_;
};

}  // namespace orvel
