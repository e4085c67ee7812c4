#include "core/busy_waiters.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::db {

namespace {

using Clock = std::chrono::steady_clock;

// SQLite's own sleeps between tries, in milliseconds: a writer kept out by
// another process, or by a holder that ends its transaction outside this
// wrapper, finds the file as soon as it did before.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

struct Policy;

struct FileWaiters {
    std::mutex mutex;
    std::condition_variable woken;
    std::condition_variable changed;
    std::uint64_t generation = 0;  // raised by every wake
    std::size_t sleeping = 0;
    // Woken and trying again, their statement not yet returned.
    std::size_t retrying = 0;
    std::uint64_t tries = 0;
    std::map<int, Policy*> policies;
};

struct Policy {
    int milliseconds;
    FileWaiters* file;
};

// Never destroyed: a connection's handler may run while the process ends.
std::mutex& registry_mutex = *new std::mutex;
std::map<std::string, FileWaiters*, std::less<>>& registry = *new std::map<std::string, FileWaiters*, std::less<>>;
// The wait of each connection given one.
std::map<sqlite3*, int>& waits = *new std::map<sqlite3*, int>;
// Sleepers and retriers on every file: a commit with nobody waiting looks up nothing.
std::atomic<std::size_t> waiting_anywhere{0};
std::atomic<std::uint64_t> hand_overs{0};
// The file this thread tries again after a wait, until its call returns, the
// wake it had seen when it began that try, and whether it counts as waiting.
thread_local FileWaiters* retrying_on = nullptr;
thread_local std::uint64_t retry_generation = 0;
thread_local bool is_retry_counted = false;
// The BusyRetryScopes open on this thread.
thread_local int retry_scopes = 0;

std::string_view file_of(sqlite3* handle) {
    const char* name = sqlite3_db_filename(handle, "main");
    return name ? std::string_view(name) : std::string_view();
}

FileWaiters& waiters_of(std::string_view file) {
    std::lock_guard lock(registry_mutex);
    if (const auto found = registry.find(file); found != registry.end()) return *found->second;
    return *registry.emplace(std::string(file), new FileWaiters).first->second;
}

Policy& policy_for(std::string_view file, int milliseconds) {
    auto& waiters = waiters_of(file);
    std::lock_guard lock(registry_mutex);
    auto& policy = waiters.policies[milliseconds];
    if (!policy) policy = new Policy{milliseconds, &waiters};
    return *policy;
}

// With the file's mutex held.
void end_retry_on(FileWaiters& file) {
    retrying_on = nullptr;
    if (!std::exchange(is_retry_counted, false)) return;
    --file.retrying;
    waiting_anywhere.fetch_sub(1, std::memory_order_relaxed);
    file.changed.notify_all();
}

void end_busy_retry() {
    auto* file = retrying_on;
    if (!file) return;
    std::lock_guard lock(file->mutex);
    end_retry_on(*file);
}

int wait_while_busy(void* argument, int count) {
    const auto& policy = *static_cast<const Policy*>(argument);
    auto& file = *policy.file;
    if (retrying_on && retrying_on != &file) end_busy_retry();
    // The first call of each wait starts it; SQLite counts the calls of one wait.
    thread_local Clock::time_point began;
    const auto now = Clock::now();
    if (count == 0) began = now;
    const auto deadline = began + std::chrono::milliseconds(policy.milliseconds);
    std::unique_lock lock(file.mutex);
    // A wake during the try that just failed is not missed: the next try follows
    // at once. A wait's first call follows no try of its own.
    const auto seen = retrying_on == &file && count > 0 ? retry_generation : file.generation;
    if (retrying_on == &file) end_retry_on(file);
    if (now >= deadline) return 0;
    if (file.generation == seen) {
        const auto delay = std::chrono::milliseconds(kDelays[std::min<std::size_t>(count, std::size(kDelays) - 1)]);
        ++file.sleeping;
        waiting_anywhere.fetch_add(1, std::memory_order_relaxed);
        file.woken.wait_until(lock, std::min(now + delay, deadline), [&] { return file.generation != seen; });
        --file.sleeping;
        waiting_anywhere.fetch_sub(1, std::memory_order_relaxed);
    }
    ++file.tries;
    retrying_on = &file;
    retry_generation = file.generation;
    // Outside a scope nothing would end the count once the call returned.
    is_retry_counted = retry_scopes > 0;
    if (is_retry_counted) {
        ++file.retrying;
        waiting_anywhere.fetch_add(1, std::memory_order_relaxed);
    }
    file.changed.notify_all();
    return 1;
}

}  // namespace

int install_busy_wait(sqlite3* handle, int milliseconds) {
    {
        std::lock_guard lock(registry_mutex);
        if (milliseconds <= 0) waits.erase(handle);
        else waits[handle] = milliseconds;
    }
    if (milliseconds <= 0) return sqlite3_busy_handler(handle, nullptr, nullptr);
    return sqlite3_busy_handler(handle, wait_while_busy, &policy_for(file_of(handle), milliseconds));
}

int busy_wait_milliseconds_for_testing(sqlite3* handle) {
    std::lock_guard lock(registry_mutex);
    const auto found = waits.find(handle);
    return found == waits.end() ? 0 : found->second;
}

void forget_busy_wait(sqlite3* handle) {
    std::lock_guard lock(registry_mutex);
    waits.erase(handle);
}

void wake_busy_waiters(sqlite3* handle) {
    if (waiting_anywhere.load(std::memory_order_relaxed) == 0) return;
    auto& file = waiters_of(file_of(handle));
    std::lock_guard lock(file.mutex);
    if (file.sleeping == 0 && file.retrying == 0) return;
    ++file.generation;
    file.woken.notify_all();
}

std::size_t busy_waiters(sqlite3* handle) {
    if (waiting_anywhere.load(std::memory_order_relaxed) == 0) return 0;
    auto& file = waiters_of(file_of(handle));
    std::lock_guard lock(file.mutex);
    return file.sleeping + file.retrying;
}

void let_busy_waiters_in(sqlite3* handle, std::chrono::milliseconds longest) {
    if (waiting_anywhere.load(std::memory_order_relaxed) == 0) return;
    auto& file = waiters_of(file_of(handle));
    std::unique_lock lock(file.mutex);
    if (file.sleeping == 0 && file.retrying == 0) return;
    hand_overs.fetch_add(1, std::memory_order_relaxed);
    const auto tried = file.tries + file.sleeping;
    ++file.generation;
    file.woken.notify_all();
    file.changed.wait_for(lock, longest, [&] { return file.tries >= tried && file.retrying == 0; });
}

std::uint64_t busy_waiter_hand_overs_for_testing() { return hand_overs.load(std::memory_order_relaxed); }

BusyRetryScope::BusyRetryScope() noexcept { ++retry_scopes; }

BusyRetryScope::~BusyRetryScope() {
    --retry_scopes;
    end_busy_retry();
}

}  // namespace orvel::db
