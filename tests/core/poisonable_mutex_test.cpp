#include "core/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvel {
namespace {

void fail_while_holding(PoisonableMutex& mutex) {
    try {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("failed mid-change");
    } catch (const std::runtime_error&) {
    }
}

TEST(PoisonableMutex, LocksAndUnlocksNormally) {
    PoisonableMutex mutex("account authority transition");
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
    }
    EXPECT_TRUE(mutex.lock().has_value());
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, HolderUnwindingPoisonsForGood) {
    PoisonableMutex mutex("account authority transition");
    fail_while_holding(mutex);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto guard = mutex.lock();
        ASSERT_FALSE(guard.has_value());
        EXPECT_EQ(guard.error(), "account authority transition lock is poisoned");
    }
}

TEST(PoisonableMutex, HolderOnAnotherThreadPoisonsIt) {
    PoisonableMutex mutex("pellion runtime");
    std::thread([&] { fail_while_holding(mutex); }).join();
    EXPECT_EQ(mutex.lock().error(), "pellion runtime lock is poisoned");
}

TEST(PoisonableMutex, LockTakenDuringUnrelatedUnwindingDoesNotPoison) {
    // A destructor that runs while some other exception unwinds may use the lock
    // and release it normally.
    PoisonableMutex mutex("registry");
    struct UsesLockOnDestruction {
        PoisonableMutex& mutex;
        ~UsesLockOnDestruction() { auto guard = mutex.lock(); }
    };
    try {
        UsesLockOnDestruction user{mutex};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
    // Nor does a guard taken and released inside a catch handler.
    try {
        throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
        auto guard = mutex.lock();
    }
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, MovedGuardPoisonsOnlyOnce) {
    PoisonableMutex mutex("moved");
    {
        auto first = mutex.lock();
        auto moved = std::move(*first);
    }
    EXPECT_FALSE(mutex.is_poisoned());
    EXPECT_TRUE(mutex.lock().has_value());
}

// A holder working in steps lets whoever waits go between two of them; with
// nobody waiting it keeps the lock, and a waiter that poisons it ends the steps.
TEST(PoisonableMutex, YieldingLetsEveryWaiterInBeforeTheHolderGoesOn) {
    using namespace std::chrono_literals;
    PoisonableMutex mutex("steps");
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(guard->yield_to_waiters().has_value());

    std::atomic<int> started{0};
    std::vector<int> went_in;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            ++started;
            auto waiting = mutex.lock();
            went_in.push_back(i);
        });
    while (started < 3) std::this_thread::sleep_for(1ms);
    // A thread that has started blocks in lock() well within this.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(went_in.empty());
    ASSERT_TRUE(guard->yield_to_waiters().has_value());
    EXPECT_EQ(went_in.size(), 3u);
    for (auto& waiter : waiters) waiter.join();

    std::thread poisoner([&] { fail_while_holding(mutex); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(guard->yield_to_waiters().error(), "steps lock is poisoned");
    poisoner.join();
}

TEST(Poisonable, GuardsItsValueAndSharesThePoison) {
    Poisonable<std::vector<int>> numbers("numbers", 2, 7);
    {
        auto guard = numbers.lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->push_back(9);
    }
    EXPECT_EQ(**numbers.lock(), (std::vector<int>{7, 7, 9}));
    try {
        auto guard = numbers.lock();
        (*guard)->clear();
        throw std::runtime_error("half done");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(numbers.lock().error(), "numbers lock is poisoned");
}

TEST(Poisonable, WorksWithConditionVariables) {
    Poisonable<bool> ready("ready", false);
    std::condition_variable changed;
    std::thread setter([&] {
        auto guard = ready.lock();
        **guard = true;
        changed.notify_all();
    });
    {
        auto guard = ready.lock();
        ASSERT_TRUE(guard.has_value());
        changed.wait(guard->unique_lock(), [&] { return **guard; });
        EXPECT_TRUE(**guard);
    }
    setter.join();
}

}  // namespace
}  // namespace orvel
