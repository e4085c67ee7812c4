#include "core/background_start_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvel {
namespace {

TEST(BackgroundStartHold, OpenUnlessAStartHoldsIt) {
    // Workers started by anything other than a start run at once.
    wait_for_background_starts();
    release_background_starts();
    wait_for_background_starts();
}

TEST(BackgroundStartHold, HeldPassesGoOnOnlyOnceReleased) {
    hold_background_starts();
    std::atomic<int> passed{0};
    std::thread first([&] {
        wait_for_background_starts();
        passed.fetch_add(1);
    });
    std::thread second([&] {
        wait_for_background_starts();
        passed.fetch_add(1);
    });
    // Unheld, both would pass at once; a short look is enough to see they did not.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passed.load(), 0);
    release_background_starts();
    first.join();
    second.join();
    EXPECT_EQ(passed.load(), 2);
    // Open again: a later pass does not wait.
    wait_for_background_starts();
}

}  // namespace
}  // namespace orvel
