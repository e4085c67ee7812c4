/*
 * Keeps one process-wide set of run ids whose cancellation was asked, under a mutex so threads can
 * set, poll and clear it. An id stays until it is forgotten, so polling late still finds it.
 */
#include "quarn/store/quarn_run_cancel_signals.h"

#include <mutex>
#include <set>
#include <string>

namespace orvel {

namespace {

struct Signals {
    std::mutex mutex;
    std::set<std::string, std::less<>> run_ids;
};

Signals& signals() {
    static Signals instance;
    return instance;
}

}  // namespace

void signal_quarn_run_cancellation(std::string_view run_id) {
    auto& all = signals();
    std::lock_guard lock(all.mutex);
    // Signalling twice stores one entry, so a single forget clears it.
    all.run_ids.emplace(run_id);
}

bool is_quarn_run_cancellation_signalled(std::string_view run_id) {
    auto& all = signals();
    std::lock_guard lock(all.mutex);
    return all.run_ids.contains(run_id);
}

void forget_quarn_run_cancellation(std::string_view run_id) {
    auto& all = signals();
    std::lock_guard lock(all.mutex);
    if (auto found = all.run_ids.find(run_id); found != all.run_ids.end()) all.run_ids.erase(found);
}

}  // namespace orvel
