/*
 * Checks two caches by what a caller can observe: how often the runtime probe runs, how often the
 * ready callback fires, and what a read returns. The readiness cache gets its clock and probe from
 * the test, so entries age without any waiting, and the numbered message in an answer shows which
 * probe produced it. The usage snapshot cache uses the real wall clock. Both are also tried with
 * poisoned locks, where a call must still return.
 */
#include "pellion/pellion_status_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Kind = PellionRuntimeKind;

// A cache over a counting probe and a clock the test moves by hand.
struct CacheUnderTest {
    CacheUnderTest() {
        // The three callbacks capture `this`, so the object must stay where it was built; a copy
        // or a move would leave them pointing at the old one.
        cache.set_clock_for_testing([this] { return now; });
        cache.set_probe_for_testing([this](Kind kind) {
            ++probes[kind];
            PellionRuntimeReadiness status;
            status.installed = true;
            status.signed_in = signed_in;
            status.message = "probe " + std::to_string(probes[kind]);
            return status;
        });
        cache.set_on_ready([this] { ++wakes; });
    }
    PellionStatusCache cache;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::map<Kind, int> probes;
    bool signed_in = true;
    int wakes = 0;
};

TEST(PellionStatusCache, EntriesLiveForFourWholeSeconds) {
    struct Case {
        std::chrono::milliseconds gap;
        int probes;
    };
    // Age is counted in whole seconds: 4900 ms truncates to 4 and the entry still holds, while
    // 5000 ms gives 5 and the next call probes again.
    for (auto c : {Case{0ms, 1}, Case{4900ms, 1}, Case{5000ms, 2}, Case{60s, 2}}) {
        SCOPED_TRACE(c.gap.count());
        CacheUnderTest t;
        EXPECT_EQ(t.cache.get(Kind::codex).message, "probe 1");
        t.now += c.gap;
        t.cache.get(Kind::codex);
        EXPECT_EQ(t.probes[Kind::codex], c.probes);
    }
}

TEST(PellionStatusCache, OnlyAReadyRuntimeWakesTheRemoteTurns) {
    CacheUnderTest t;
    t.signed_in = false;
    auto status = t.cache.get(Kind::claude_code);
    EXPECT_FALSE(status.signed_in);
    EXPECT_EQ(t.wakes, 0);
    t.cache.get(Kind::claude_code);
    EXPECT_EQ(t.probes[Kind::claude_code], 1) << "a not-signed-in answer is cached like any other";
    t.signed_in = true;
    // codex has no entry yet, so this call really probes and finds the runtime signed in. The
    // claude_code entry can't supply the answer, since entries are kept per kind.
    t.cache.get(Kind::codex);
    EXPECT_EQ(t.wakes, 1);
    t.cache.get(Kind::codex);
    EXPECT_EQ(t.wakes, 1) << "a cached answer wakes nothing";
}

TEST(PellionStatusCache, ForgetDropsOneKindOnly) {
    CacheUnderTest t;
    t.cache.get(Kind::codex);
    t.cache.get(Kind::claude_code);
    t.cache.forget(Kind::codex);
    t.cache.forget(Kind::grok_cli);  // no entry: nothing happens
    t.cache.get(Kind::codex);
    t.cache.get(Kind::claude_code);
    EXPECT_EQ(t.probes[Kind::codex], 2);
    EXPECT_EQ(t.probes[Kind::claude_code], 1);
}

TEST(PellionStatusCache, PoisonedLocksAreBypassed) {
    CacheUnderTest t;
    t.cache.cache_lock_for_testing().poison();
    t.cache.get(Kind::codex);
    t.cache.get(Kind::codex);
    EXPECT_EQ(t.probes[Kind::codex], 2) << "every call probes and nothing is cached";

    CacheUnderTest refresh;
    refresh.cache.refresh_lock_for_testing().poison();
    refresh.cache.get(Kind::codex);
    refresh.cache.get(Kind::codex);
    EXPECT_EQ(refresh.probes[Kind::codex], 1) << "the cache still works without the refresh lock";
}

TEST(PellionUsageSnapshotCache, KeepsTheLastReport) {
    PellionUsageSnapshotCache cache;
    EXPECT_FALSE(cache.read());
    PellionUsageWindow first{.runtime = "codex", .used_percent = 10, .remaining_percent = 90, .window_label = "5-hour"};
    PellionUsageWindow second{.runtime = "claude-code", .used_percent = 40, .remaining_percent = 60,
                              .window_label = "Weekly all models"};
    // Taken before the first store, from the wall clock the report is stamped with, so the stamp
    // can't be lower than this value.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    cache.store({first});
    // Replaces the earlier report instead of adding to it: two windows are expected, not three, in
    // the order given here.
    cache.store({second, first});
    auto read = cache.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->windows, (std::vector<PellionUsageWindow>{second, first}));
    EXPECT_GE(read->fetched_at_ms, static_cast<std::uint64_t>(before));

    // The report stored above is still there, but a read that can't take the lock returns nothing,
    // not old data.
    cache.lock().poison();
    cache.store({first});
    EXPECT_FALSE(cache.read());
}

}  // namespace
}  // namespace orvel
