#include "core/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace orvel {
namespace {

// A throw between a helper's start and its join leaves the helper joined, so the
// frame it writes into outlives it and the process does not end.
TEST(JoinOnExit, JoinsTheThreadHoweverItsScopeEnds) {
    std::atomic<bool> finished{false};
    auto started = start_named_thread("orvel-test-join", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    ASSERT_TRUE(started) << started.error();
    try {
        JoinOnExit join(&*started);
        throw std::runtime_error("the check failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(started->joinable());

    JoinOnExit nothing(nullptr);
}

}  // namespace
}  // namespace orvel
