#pragma once
// The Quarn runs whose last event came, as the page learns of them: what the
// seeder and the seasoned benchmark wait on after each turn.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::seasoned {

class QuarnRunEnds {
public:
    void take(std::string_view event, const std::string& payload) {
        if (event != "quarn://run") return;
        const auto json = nlohmann::json::parse(payload, nullptr, false);
        if (!json.is_object()) return;
        const auto type = json.value("type", std::string());
        if (type != "run_finished" && type != "run_error") return;
        std::lock_guard lock(mutex_);
        ended_.insert(json.value("runId", std::string()));
        changed_.notify_all();
    }
    bool wait(const std::string& run_id) {
        std::unique_lock lock(mutex_);
        const bool ended = changed_.wait_for(lock, std::chrono::minutes(2), [&] { return ended_.contains(run_id); });
        ended_.erase(run_id);
        return ended;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> ended_;
};

}  // namespace orvel::seasoned
