#include "memory/session/memory_search_rebuild.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "core/background_start_hold.h"
#include "core/worker_threads.h"
#include "memory/node/memory_record_search.h"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

// The first batch is small: its time sizes the next ones.
constexpr std::size_t first_batch = 8;
// A long rebuild must not take the processor from the commands; its pause already
// keeps it to half of one. At 10, as the sync passes, a processor busy with other
// programs left it a tenth of its share: 50,000 records took eight times as long
// as the same rows made back to back beside two busy loops.
constexpr int rebuild_thread_niceness = 5;

// The processor time this thread has had so far.
Clock::duration thread_processor_time() {
    timespec at{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(at.tv_sec) +
                                                       std::chrono::nanoseconds(at.tv_nsec));
}

// Ends the run unless a start asked for another meanwhile; whether it ended.
bool end_unless_asked_again(MemorySearchRebuildState& rebuild) {
    {
        std::lock_guard lock(rebuild.mutex);
        if (rebuild.is_rerun_asked && !rebuild.is_stopping) {
            rebuild.is_rerun_asked = false;
            return false;
        }
        rebuild.is_running = false;
        rebuild.is_rerun_asked = false;
    }
    rebuild.ended.notify_all();
    return true;
}

void run_memory_search_rebuild(const std::weak_ptr<MemoryCommandState>& owner) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), rebuild_thread_niceness);
    // Not before the start is ready: its ready line would wait for the batches.
    wait_for_background_starts();
    std::size_t size = first_batch;
    std::uint64_t batches = 0;
    for (;;) {
        const auto state = owner.lock();
        if (!state) return;
        auto& rebuild = state->search_rebuild;
        std::function<void(std::uint64_t)> between;
        {
            std::lock_guard lock(rebuild.mutex);
            if (rebuild.is_stopping) {
                rebuild.is_running = false;
                rebuild.ended.notify_all();
                return;
            }
            between = rebuild.between_batches;
        }
        if (batches > 0 && between) between(batches);
        // Sized and paced by the processor time the batch took, not by its wall
        // time: on a busy processor that also counts the time it waited for one,
        // which no smaller batch shortens. Sized by it, beside two busy loops, the
        // batches shrank to a record or two, each paying its commit and a pause.
        const auto worked_from = thread_processor_time();
        const auto more = catch_up_memory_search_batch(*state, size);
        const auto worked = thread_processor_time() - worked_from;
        ++batches;
        // A failure (nobody signed in any more, the store gone) ends the run; the next search starts another.
        if (!more || !*more) {
            if (end_unless_asked_again(rebuild)) return;
            continue;
        }
        size = next_memory_search_batch_size(size, worked);
        // Commands that came while the batch held the lock have it now; the pause
        // keeps the rebuild to about half of a processor.
        std::this_thread::sleep_for(std::max<Clock::duration>(worked, std::chrono::milliseconds(1)));
    }
}

}  // namespace

std::size_t next_memory_search_batch_size(std::size_t size, std::chrono::steady_clock::duration took) {
    // Most of a small batch's time is its commit, the same for one record as for a
    // hundred: sized in proportion to its time alone, a batch shrank to one record
    // and stayed there, and the rebuild paid a commit for each. So a quick batch
    // doubles the next, a slow one halves it, and only one far too long (a cold
    // store) is cut in proportion, to grow again by doubling.
    const auto most = memory_search_refresh_batch;
    size = std::clamp<std::size_t>(size, 1, most);
    const auto target = std::chrono::duration_cast<std::chrono::steady_clock::duration>(memory_search_batch_target);
    if (took <= target) return std::min(size * 2, most);
    if (took > 4 * target)
        return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(size) * target.count() /
                                                                 static_cast<double>(took.count())));
    if (took > 2 * target) return std::max<std::size_t>(1, size / 2);
    return size;
}

bool start_memory_search_rebuild(MemoryCommandState& state) {
    auto owner = state.weak_from_this();
    if (owner.expired()) return false;
    auto& rebuild = state.search_rebuild;
    {
        std::lock_guard lock(rebuild.mutex);
        if (rebuild.is_stopping) return false;
        if (rebuild.is_running) {
            rebuild.is_rerun_asked = true;
            return true;
        }
        rebuild.is_running = true;
    }
    const auto spawned = spawn_named_thread("memory-search-rebuild", [owner] { run_memory_search_rebuild(owner); });
    if (spawned) return true;
    {
        std::lock_guard lock(rebuild.mutex);
        rebuild.is_running = false;
    }
    rebuild.ended.notify_all();
    return false;
}

bool is_memory_search_rebuild_running_for_testing(MemoryCommandState& state) {
    std::lock_guard lock(state.search_rebuild.mutex);
    return state.search_rebuild.is_running;
}

void wait_for_memory_search_rebuild_for_testing(MemoryCommandState& state) {
    std::unique_lock lock(state.search_rebuild.mutex);
    state.search_rebuild.ended.wait(lock, [&] { return !state.search_rebuild.is_running; });
}

void stop_memory_search_rebuild_for_testing(MemoryCommandState& state) {
    {
        std::lock_guard lock(state.search_rebuild.mutex);
        state.search_rebuild.is_stopping = true;
    }
    wait_for_memory_search_rebuild_for_testing(state);
}

Result<bool> catch_up_memory_search_batch(MemoryCommandState& state, std::size_t most) {
    std::lock_guard batch(state.search_rebuild.batch_mutex);
    return with_active_memory_session_maintaining(state, [&](db::Connection& store, const ActiveMemorySession&) {
        return refresh_memory_record_search_batch(store, most);
    });
}

}  // namespace orvel
