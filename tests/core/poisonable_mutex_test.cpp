#include "core/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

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
