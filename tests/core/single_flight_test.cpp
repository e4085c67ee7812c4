#include "core/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace orvel {
namespace {

using namespace std::chrono_literals;

// A run held open by the case: the work blocks until the case lets it end.
struct HeldRun {
    std::promise<void> started;
    std::promise<int> finish;
    std::shared_future<int> finished = finish.get_future().share();
    std::atomic<int> runs{0};
    int work() {
        if (runs.fetch_add(1) == 0) started.set_value();
        return finished.get();
    }
};

TEST(SingleFlight, AJoinerWaitsOnlyItsOwnPatienceAndTheRunGoesOn) {
    SingleFlight<int> flight;
    HeldRun held;
    auto leader = std::async(std::launch::async, [&] { return flight.run("k", [&] { return held.work(); }); });
    held.started.get_future().wait();

    // Gives up while the run is held; does not start a run of its own.
    EXPECT_EQ(flight.run_waiting_at_most("k", [&] { return held.work(); }, 1ms), std::nullopt);
    held.finish.set_value(7);
    EXPECT_EQ(leader.get(), 7);
    EXPECT_EQ(held.runs.load(), 1);

    // A run that ended is not kept; the one who starts a run waits for it whole.
    EXPECT_EQ(flight.run_waiting_at_most("k", [] { return 8; }, 0ms), 8);
    EXPECT_THROW(flight.run_waiting_at_most("k", []() -> int { throw std::runtime_error("no"); }, 0ms),
                 std::runtime_error);
}

}  // namespace
}  // namespace orvel
