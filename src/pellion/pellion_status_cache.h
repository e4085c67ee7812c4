#pragma once
// The host's small in-memory registries that answer often-asked questions cheaply:
// whether a runtime is installed and signed in, the last usage report, and the
// free memory and disk last seen on each SSH host.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/poisonable_mutex.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_families.h"

namespace orvel {

struct PellionRuntime;

class PellionStatusCache {
public:
    using Probe = std::function<PellionRuntimeReadiness(PellionRuntimeKind)>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // By default the CLI's own status command and the steady clock.
    PellionStatusCache();
    // Test seams: the probe and the clock.
    void set_probe_for_testing(Probe probe) { probe_ = std::move(probe); }
    void set_clock_for_testing(Now now) { now_ = std::move(now); }
    // What a probe that finds a runtime ready wakes: the start-up sets the remote-turn
    // coordinator here, before anything asks the cache.
    void set_on_ready(std::function<void()> on_ready) { on_ready_ = std::move(on_ready); }

    // An entry is reused while its age is at most 4 whole seconds; one probe runs at a time.
    PellionRuntimeReadiness get(PellionRuntimeKind kind);
    // The next get probes this kind again; other kinds keep their entries.
    void forget(PellionRuntimeKind kind);

    PoisonableMutex& cache_lock_for_testing() { return cache_lock_; }
    PoisonableMutex& refresh_lock_for_testing() { return refresh_lock_; }

private:
    struct Entry {
        PellionRuntimeReadiness status;
        std::chrono::steady_clock::time_point checked_at;
    };
    std::optional<PellionRuntimeReadiness> fresh_entry(PellionRuntimeKind kind);

    PoisonableMutex cache_lock_{"Pellion runtime status cache"};
    PoisonableMutex refresh_lock_{"Pellion runtime status refresh"};
    std::map<PellionRuntimeKind, Entry> entries_;
    Probe probe_;
    Now now_;
    std::function<void()> on_ready_;
};

struct PellionUsageSnapshot {
    std::vector<PellionUsageWindow> windows;
    std::uint64_t fetched_at_ms = 0;
};

class PellionUsageSnapshotCache {
public:
    // Replaces the last report; dropped when the lock is poisoned.
    void store(std::vector<PellionUsageWindow> windows);
    // Nothing before the first report or when the lock is poisoned.
    std::optional<PellionUsageSnapshot> read();
    PoisonableMutex& lock() { return lock_; }

private:
    PoisonableMutex lock_{"Pellion usage"};
    std::optional<PellionUsageSnapshot> snapshot_;
};

// The host's entry points to its registries.
PellionRuntimeReadiness get_pellion_runtime_status_cached(PellionRuntime& runtime, PellionRuntimeKind kind);
bool is_pellion_runtime_ready(PellionRuntime& runtime, PellionRuntimeKind kind);
void forget_pellion_runtime_status(PellionRuntime& runtime, PellionRuntimeKind kind);
void store_pellion_usage_snapshot(PellionRuntime& runtime, std::vector<PellionUsageWindow> windows);
std::optional<PellionUsageSnapshot> read_pellion_usage_snapshot(PellionRuntime& runtime);

}  // namespace orvel
