// The launch's one clock bounds every wait a start makes on another process: a
// wait begun just before its deadline gets only what is left of it, never a
// patience of its own (the hand-over's answer time, the profile list's lock, a
// look at the workspace's lock).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/launch_channel.h"
#include "core/process_exit.h"
#include "fixtures/temp_folder.h"
#include "user_profiles/active_profile_workspace.h"
#include "workspace/workspace_lock.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A descriptor of its own holding the folder's flock, as another process would.
int hold_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << folder;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << folder;
    return fd;
}

TEST(LaunchWaitsOnOtherProcesses, EachEndsByTheLaunchsOneDeadline) {
    testing::TempFolder folder{"launch-clock"};
    const auto root = folder.path() / "workspace";
    fs::create_directories(root / "system");
    // The clock has this much left when each wait begins: far less than any of
    // the waits' own patience (2 s, 3 s, a leaving process's 15 s).
    constexpr milliseconds kLeft{100};
    constexpr milliseconds kBound{1'500};

    const struct {
        std::string_view name;
        std::function<bool()> wait;  // true when it ended as it should
    } cases[] = {
        {"the hand-over's ask of a holder that never answers",
         [&] {
             // Listening and never answering: the connection is taken into its
             // queue, and the answer never comes.
             const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", launch_channel_file(root).c_str());
             EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             EXPECT_EQ(::listen(listener, 8), 0);
             const auto reply = ask_launch_channel(root, ::getpid(), {}, launch_deadline());
             ::close(listener);
             fs::remove(launch_channel_file(root));
             return reply.state == LaunchChannelState::silent;
         }},
        {"the profile list's lock held by another",
         [&] {
             const auto app_data = folder.path() / "data";
             fs::create_directories(app_data / "users");
             const int held = hold_folder(app_data / "users");
             ActiveProfileResolver resolver;
             const auto resolved = resolver.resolve(app_data);
             ::close(held);
             return !resolved && resolved.error() == kProfileRegistryHeldElsewhere;
         }},
        {"a look at a workspace lock whose holder is not to be seen",
         [&] {
             const int held = hold_folder(root);
             const auto taken = take_workspace_lock(root, {.create = false, .deadline = launch_deadline()});
             ::close(held);
             return !taken && is_workspace_held_text(taken.error());
         }},
    };
    for (const auto& c : cases) {
        begin_launch_clock(steady_clock::now() + kLeft);
        const auto started = steady_clock::now();
        EXPECT_TRUE(c.wait()) << c.name;
        const auto waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
        EXPECT_LT(waited, kBound) << c.name << ": waited " << waited.count() << " ms";
    }
}

}  // namespace
}  // namespace orvel
