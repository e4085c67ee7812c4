#include "core/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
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

// The threads started have taken their places in the line.
void wait_until_waiting(const PoisonableMutex& mutex, std::uint64_t count) {
    while (mutex.waiting() < count) std::this_thread::yield();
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
    EXPECT_TRUE(guard->yield_to_waiters_for_testing().has_value());

    std::vector<int> went_in;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            auto waiting = mutex.lock();
            went_in.push_back(i);
        });
    wait_until_waiting(mutex, 3);
    EXPECT_TRUE(went_in.empty());
    ASSERT_TRUE(guard->yield_to_waiters_for_testing().has_value());
    EXPECT_EQ(went_in.size(), 3u);
    for (auto& waiter : waiters) waiter.join();

    std::thread poisoner([&] { fail_while_holding(mutex); });
    wait_until_waiting(mutex, 1);
    EXPECT_EQ(guard->yield_to_waiters_for_testing().error(), "steps lock is poisoned");
    poisoner.join();
}

// Readers share it: one holding it does not hold up another.
TEST(PoisonableMutex, SharersDoNotWaitForOneAnother) {
    PoisonableMutex mutex("shared reads");
    auto first = mutex.lock_shared();
    ASSERT_TRUE(first.has_value());
    std::atomic<bool> second_in{false};
    std::thread([&] {
        auto second = mutex.lock_shared();
        second_in = second.has_value();
    }).join();
    EXPECT_TRUE(second_in);
}

// An exclusive holder waits for every sharer inside, and while it waits or holds
// the lock no new sharer comes in; an exclusive holder keeps sharers out too.
TEST(PoisonableMutex, ExclusiveWaitsForSharersAndKeepsNewOnesOut) {
    using namespace std::chrono_literals;
    PoisonableMutex mutex("transition");
    std::vector<int> order;
    std::mutex order_mutex;
    auto note = [&](int what) {
        std::lock_guard lock(order_mutex);
        order.push_back(what);
    };
    std::optional<PoisonableMutex::SharedGuard> reader;
    reader.emplace(std::move(*mutex.lock_shared()));
    std::thread writer([&] {
        auto guard = mutex.lock();
        note(1);
        std::this_thread::sleep_for(50ms);
        note(2);
    });
    wait_until_waiting(mutex, 1);
    std::thread late_reader([&] {
        auto guard = mutex.lock_shared();
        note(3);
    });
    wait_until_waiting(mutex, 2);
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty()) << "nobody goes in while a sharer still holds it";
    }
    note(0);
    reader.reset();
    writer.join();
    late_reader.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A sharer that unwinds poisons it for both modes; sharers of a poisoned lock are refused.
TEST(PoisonableMutex, SharerUnwindingPoisonsIt) {
    PoisonableMutex mutex("shared reads");
    try {
        auto guard = mutex.lock_shared();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("failed mid-read");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(mutex.lock().error(), "shared reads lock is poisoned");
    EXPECT_EQ(mutex.lock_shared().error(), "shared reads lock is poisoned");
}

// A holder working in steps lets a waiting sharer in too, and goes on once that reader is done.
TEST(PoisonableMutex, YieldingLetsAWaitingSharerReadBetweenSteps) {
    using namespace std::chrono_literals;
    PoisonableMutex mutex("steps");
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    std::atomic<bool> read{false}, reader_done{false};
    std::thread reader([&] {
        auto shared = mutex.lock_shared();
        read = true;
        std::this_thread::sleep_for(50ms);
        reader_done = true;
    });
    wait_until_waiting(mutex, 1);
    EXPECT_FALSE(read);
    ASSERT_TRUE(guard->yield_to_waiters_for_testing().has_value());
    EXPECT_TRUE(read);
    EXPECT_TRUE(reader_done) << "the holder takes it back only after the reader let go";
    reader.join();
}

// Waiters go in in the order they came: a writer waiting keeps out the readers
// behind it, and the readers in a row at the head go in together.
TEST(PoisonableMutex, WaitersGoInInTheOrderTheyCame) {
    PoisonableMutex mutex("line");
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };
    std::optional<PoisonableMutex::Guard> first;
    first.emplace(std::move(*mutex.lock()));
    std::latch both_readers_inside(2);
    std::vector<std::thread> threads;
    auto reader = [&](std::string name, bool waits_for_partner) {
        return std::thread([&, name, waits_for_partner] {
            auto guard = mutex.lock_shared();
            ASSERT_TRUE(guard.has_value());
            note(name);
            // Both hold it at once, or neither gets past here.
            if (waits_for_partner) both_readers_inside.arrive_and_wait();
        });
    };
    threads.push_back(reader("early reader", false));
    wait_until_waiting(mutex, 1);
    threads.emplace_back([&] {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        note("writer in");
        note("writer out");
    });
    wait_until_waiting(mutex, 2);
    threads.push_back(reader("late reader", true));
    wait_until_waiting(mutex, 3);
    threads.push_back(reader("later reader", true));
    wait_until_waiting(mutex, 4);
    first.reset();
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"early reader", "writer in", "writer out"}));
    EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()),
              (std::set<std::string>{"late reader", "later reader"}));
}

// A writer behind a reader that holds it on and on still gets in, before any
// reader that came after it.
TEST(PoisonableMutex, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
    PoisonableMutex mutex("writer first");
    std::optional<PoisonableMutex::SharedGuard> holder;
    holder.emplace(std::move(*mutex.lock_shared()));
    std::atomic<bool> writer_done{false};
    std::atomic<bool> late_reader_saw_writer_done{false};
    std::thread writer([&] {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        writer_done = true;
    });
    wait_until_waiting(mutex, 1);
    std::thread late_reader([&] {
        auto guard = mutex.lock_shared();
        late_reader_saw_writer_done = writer_done.load();
    });
    wait_until_waiting(mutex, 2);
    EXPECT_FALSE(writer_done) << "the writer waits for the reader inside";
    holder.reset();
    writer.join();
    late_reader.join();
    EXPECT_TRUE(late_reader_saw_writer_done);
}

// Many threads taking it every way, yielding it too: each finishes (a lost
// wake-up would leave one waiting until the test's timeout), and no writer
// ever shares it with anyone.
TEST(PoisonableMutex, ManyThreadsInEveryModeAllFinishWithWritersAlone) {
    PoisonableMutex mutex("stress");
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
    constexpr int kThreads = 16;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const int kind = (t + round) % 4;
                if (kind == 0 || kind == 1) {
                    auto guard = mutex.lock_shared();
                    ASSERT_TRUE(guard.has_value());
                    ++readers_inside;
                    if (writers_inside != 0) ++overlaps;
                    --readers_inside;
                } else {
                    auto guard = mutex.lock();
                    ASSERT_TRUE(guard.has_value());
                    if (writers_inside++ != 0 || readers_inside != 0) ++overlaps;
                    if (kind == 3) {
                        --writers_inside;
                        ASSERT_TRUE(guard->yield_to_waiters_for_testing().has_value());
                        if (writers_inside++ != 0 || readers_inside != 0) ++overlaps;
                    }
                    --writers_inside;
                }
            }
            ++finished;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(finished.load(), kThreads);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(mutex.waiting(), 0u);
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
