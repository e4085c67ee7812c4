// The private X server the window tests run under. Right after the fixture's own check of the
// server has left, GTK in the test connects, then the sandboxed web process, which reaches the
// server only by its socket file: every client that comes is served, even one that comes just
// as the last one left.
#include "fixtures/private_x_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(PrivateXServer, ServesEveryClientThatComesAsTheLastOneLeaves) {
    // A size asked for: a server of its own, whatever display is set.
    testing::ensure_private_display_of("1280x800x24");
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display == ':') << "Xvfb could not be started";
    const int number = std::atoi(display + 1);
    // Each client leaves before the next comes, so the server is left without one between them.
    int dropped = 0;
    for (int round = 0; round < 200; ++round)
        for (const bool abstract : {false, true}) {
            const int fd = testing::x_display::connect_to(number, abstract);
            ASSERT_GE(fd, 0) << (abstract ? "the abstract socket" : "the socket file") << " refused round " << round;
            if (!testing::x_display::sets_up(fd, 30s)) ++dropped;
            ::close(fd);
        }
    EXPECT_EQ(dropped, 0) << "of 400 clients";
}

}  // namespace
}  // namespace orvel
