#include <gtest/gtest.h>

#include <atomic>

#include "core/process_exit.h"

namespace orvel {
namespace {

// Work running at the mark is stopped by it; work begun after it is stopped as it
// begins, so it never runs on to the exit's deadline, save the exit's own. The mark
// holds for the process: a suite of its own.
TEST(StopAtTheExitMark, WorkRunningThenOrBegunAfterIsStoppedSaveTheExitsOwn) {
    std::atomic<int> running{0}, begun_after{0}, exits_own{0}, ended_before{0};
    { const StopAtExit ended([&] { ++ended_before; }); }
    const StopAtExit at_the_mark([&] { ++running; });
    ASSERT_TRUE(mark_process_exiting());
    EXPECT_FALSE(mark_process_exiting());
    EXPECT_EQ(running.load(), 1);
    EXPECT_EQ(ended_before.load(), 0);

    const StopAtExit after([&] { ++begun_after; });
    EXPECT_EQ(begun_after.load(), 1);
    const StopAtExit own([&] { ++exits_own; }, StopAtExit::AfterMark::runs_on);
    EXPECT_EQ(exits_own.load(), 0);
    // A stop runs once, never again when its holder ends.
    EXPECT_EQ(running.load(), 1);
}

}  // namespace
}  // namespace orvel
