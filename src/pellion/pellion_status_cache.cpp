/*
 * Keeps recent answers about the coding runtimes in memory. A readiness lookup tries the cache,
 * takes refresh_lock_, tries again and only then probes; cache_lock_ guards the map and is not
 * held during a probe. The usage half keeps one snapshot, which each new report replaces.
 */
#include "pellion/pellion_status_cache.h"

#include "pellion/pellion_runtime.h"

namespace orvel {

namespace {

// Whole seconds of the monotonic clock, as the reuse rule counts them.
bool is_fresh_status(std::chrono::steady_clock::time_point checked_at, std::chrono::steady_clock::time_point now) {
    // The cast truncates: an entry 4.9 s old counts as 4 and is reused, one 5.0 s old is not. An
    // entry stamped later than now is stale.
    return now >= checked_at && std::chrono::duration_cast<std::chrono::seconds>(now - checked_at).count() <= 4;
}

}  // namespace

PellionStatusCache::PellionStatusCache()
    : probe_([](PellionRuntimeKind kind) { return probe_pellion_runtime_readiness(kind); }),
      now_([] { return std::chrono::steady_clock::now(); }) {}

std::optional<PellionRuntimeReadiness> PellionStatusCache::fresh_entry(PellionRuntimeKind kind) {
    auto guard = cache_lock_.lock();
    if (!guard) return std::nullopt;
    auto found = entries_.find(kind);
    if (found == entries_.end() || !is_fresh_status(found->second.checked_at, now_())) return std::nullopt;
    return found->second.status;
}

PellionRuntimeReadiness PellionStatusCache::get(PellionRuntimeKind kind) {
    if (auto cached = fresh_entry(kind)) return *cached;
    // A poisoned refresh lock is passed by: the probe then runs unserialised.
    auto refresh = refresh_lock_.lock();
    // Another caller may have finished the same probe while this one waited for refresh_lock_;
    // without this second look each waiter would probe again.
    if (auto cached = fresh_entry(kind)) return *cached;
    PellionRuntimeReadiness status = probe_(kind);
    // The time is taken after the probe, so a slow probe does not use up the entry's lifetime. If
    // the cache lock is poisoned nothing is stored, but the caller still gets the status.
    if (auto guard = cache_lock_.lock()) entries_[kind] = {status, now_()};
    // Reached only after a real probe, so cached answers wake nobody.
    if (status.installed && status.signed_in && on_ready_) on_ready_();
    return status;
}

void PellionStatusCache::forget(PellionRuntimeKind kind) {
    if (auto guard = cache_lock_.lock()) entries_.erase(kind);
}

void PellionUsageSnapshotCache::store(std::vector<PellionUsageWindow> windows) {
    auto guard = lock_.lock();
    if (!guard) return;
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 gives a negative count, stored as 0 rather than wrapping to a
    // huge value.
    snapshot_ = PellionUsageSnapshot{std::move(windows),
                                     since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count())};
}

std::optional<PellionUsageSnapshot> PellionUsageSnapshotCache::read() {
    auto guard = lock_.lock();
    if (!guard) return std::nullopt;
    return snapshot_;
}

PellionRuntimeReadiness get_pellion_runtime_status_cached(PellionRuntime& runtime, PellionRuntimeKind kind) {
    return runtime.status_cache.get(kind);
}

bool is_pellion_runtime_ready(PellionRuntime& runtime, PellionRuntimeKind kind) {
    auto status = runtime.status_cache.get(kind);
    return status.installed && status.signed_in;
}

void forget_pellion_runtime_status(PellionRuntime& runtime, PellionRuntimeKind kind) {
    runtime.status_cache.forget(kind);
}

void store_pellion_usage_snapshot(PellionRuntime& runtime, std::vector<PellionUsageWindow> windows) {
    runtime.usage_snapshots.store(std::move(windows));
}

std::optional<PellionUsageSnapshot> read_pellion_usage_snapshot(PellionRuntime& runtime) {
    return runtime.usage_snapshots.read();
}

}  // namespace orvel

