#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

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

// The exit's deadline is the setting's, within its bounds; what a start gives a
// leaving process follows from it, so no setting makes a launch wait for long.
TEST(ExitDeadline, IsTheSettingsWithinItsBounds) {
    using std::chrono::milliseconds;
    const struct {
        const char* setting;
        milliseconds deadline;
    } cases[] = {
        {nullptr, milliseconds(10'000)},   {"1000", milliseconds(1'000)},   {"1", milliseconds(1)},
        {"60000", milliseconds(60'000)},   {"60001", kLongestExitDeadline}, {"86400000", kLongestExitDeadline},
        {"99999999999999999999", milliseconds(10'000)},                     {"0", milliseconds(10'000)},
        {"-5", milliseconds(10'000)},      {"ten", milliseconds(10'000)},   {"", milliseconds(10'000)},
    };
    for (const auto& c : cases) {
        const char* shown = c.setting ? c.setting : "unset";
        if (c.setting) ::setenv("ORVEL_EXIT_DEADLINE_MS", c.setting, 1);
        else ::unsetenv("ORVEL_EXIT_DEADLINE_MS");
        EXPECT_EQ(exit_deadline(), c.deadline) << shown;
        EXPECT_EQ(exiting_process_patience(), c.deadline + milliseconds(5'000)) << shown;
        EXPECT_LE(exiting_process_patience(), kLongestExitDeadline + milliseconds(5'000)) << shown;
    }
    ::unsetenv("ORVEL_EXIT_DEADLINE_MS");
}

// Before the launch begins its clock, each wait has a whole patience; once
// begun, every wait has what is left of the one deadline, and nothing after it.
TEST(LaunchClock, GivesEachWaitWhatIsLeftOfTheOneDeadline) {
    using namespace std::chrono;
    EXPECT_GE(launch_time_left(), exiting_process_patience() - milliseconds(100));
    const auto deadline = steady_clock::now() + milliseconds(400);
    begin_launch_clock(deadline);
    EXPECT_EQ(launch_deadline(), deadline);
    EXPECT_LE(launch_time_left(), milliseconds(400));
    begin_launch_clock(steady_clock::now() - seconds(1));
    EXPECT_EQ(launch_time_left(), milliseconds(0));
}

}  // namespace
}  // namespace orvel
