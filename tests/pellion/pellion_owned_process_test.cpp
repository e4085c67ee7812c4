/*
 * Runs real shell children through the owned-process layer and checks how they start, report their
 * end and disappear. A child is held until resume, prints "up" once it runs, and hands a marker to
 * its descendants through the environment. The tree tests read that marker while the handle is
 * alive, end the tree in their own way, and then wait until no process carries it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixtures/owned_process_tools.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "pellion/pellion_test_files.h"
#include "platform/process.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::OwnedProcess;
using platform::processes_with_environment_entry;
using testing::TempFolder;

using testing::owned_tree_gone_within;
using testing::read_owned_until;
using testing::kPatience;
using testing::start_owned_shell;
using testing::wait_until;

using testing::process_is_gone;

TEST(PellionOwnedProcess, AProgramStoppedBeforeItsResumeNeverRuns) {
    TempFolder folder;
    for (bool terminate_first : {false, true}) {
        fs::path marker = folder.path() / (terminate_first ? "terminated" : "dropped");
        pid_t pid = 0;
        {
            auto owned = start_owned_shell("touch '" + marker.string() + "'");
            ASSERT_TRUE(owned);
            pid = owned->pid();
            if (terminate_first) {
                EXPECT_TRUE(owned->terminate(1s, 3s));
                EXPECT_FALSE(owned->resume());
            }
        }
        // Once the held process has ended, nothing of it can touch the marker any more.
        EXPECT_TRUE(wait_until([pid] { return testing::process_is_gone(pid); }));
        EXPECT_FALSE(fs::exists(marker)) << marker;
    }
}

TEST(PellionOwnedProcess, ExitCodesAndSignals) {
    auto exits = start_owned_shell("read line; exit $line");
    ASSERT_TRUE(exits);
    ASSERT_TRUE(exits->resume());
    // The shell's read needs the newline to finish; it then holds "3", which becomes the exit
    // status.
    ASSERT_EQ(::write(exits->stdin_fd(), "3\n", 2), 2);
    exits->close_stdin();
    EXPECT_EQ(exits->wait_exit(), 3);

    // exec puts sleep in the shell's place, so the signal hits the very pid that is waited for.
    auto killed = start_owned_shell("echo up; exec sleep 100");
    ASSERT_TRUE(killed);
    ASSERT_TRUE(killed->resume());
    read_owned_until(*killed, "up");
    auto running = killed->poll_exit();
    ASSERT_TRUE(running);
    // The poll itself succeeded; the empty inner value means still running.
    EXPECT_EQ(*running, std::nullopt);
    ::kill(killed->pid(), SIGKILL);
    // Death by signal is reported the way shells do, 128 plus the number: 137 for SIGKILL.
    EXPECT_EQ(killed->wait_exit(), 128 + SIGKILL);
}

TEST(PellionOwnedProcess, TerminateEndsTheWholeTreeAlsoWhatLeftTheSession) {
    // Gives three processes: the shell, a plain sleep and one that setsid moves to a new session,
    // out of reach of a signal sent to the shell's process group.
    auto owned = start_owned_shell("sleep 100 & setsid sleep 100 & echo up; wait");
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->resume());
    read_owned_until(*owned, "up");
    std::string marker = owned->tree_marker();
    EXPECT_TRUE(wait_until([&] { return processes_with_environment_entry(marker).size() >= 3u; }));
    EXPECT_TRUE(owned->terminate(500ms, 3s));
    EXPECT_TRUE(owned_tree_gone_within(marker, kPatience));
}

TEST(PellionOwnedProcess, ATermIgnoringChildIsKilledAfterTheGrace) {
    // An ignored signal stays ignored in children across exec, so the short sleeps disregard TERM
    // as well.
    auto owned = start_owned_shell("trap '' TERM; echo up; while :; do sleep 0.05; done");
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->resume());
    read_owned_until(*owned, "up");
    std::string marker = owned->tree_marker();
    // A long deadline: the kill comes after the half-second grace, far before it.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(owned->terminate(500ms, 30s));
    // Ten seconds lies between the 0.5 s grace and the 30 s deadline, so a kill that waited for
    // the deadline would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(owned_tree_gone_within(marker, kPatience));
}

TEST(PellionOwnedProcess, DroppingOrStoppingAllEndsTheTree) {
    std::string dropped_marker;
    {
        auto owned = start_owned_shell("sleep 100 & setsid sleep 100 & echo up; wait");
        ASSERT_TRUE(owned);
        ASSERT_TRUE(owned->resume());
        read_owned_until(*owned, "up");
        dropped_marker = owned->tree_marker();
    }
    EXPECT_TRUE(owned_tree_gone_within(dropped_marker, kPatience));

    auto owned = start_owned_shell("trap '' TERM; sleep 100 & echo up; wait");
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->resume());
    read_owned_until(*owned, "up");
    EXPECT_GE(platform::live_owned_process_count_for_testing(), 1u);
    platform::terminate_all_owned_processes(300ms);
    // The handle is still in scope, so it is the global stop, not the destructor, that emptied the
    // tree.
    EXPECT_TRUE(owned_tree_gone_within(owned->tree_marker(), kPatience));
}

// Runs only as the child of the test below: owns a tree, reports its marker, waits to be killed.
TEST(PellionOwnedProcessHelper, OwnTreeAndWait) {
    const char* report = std::getenv("ORVEL_TEST_OWNED_REPORT");
    // Without the variable an ordinary run skips this instead of sleeping 100 seconds.
    if (!report) GTEST_SKIP() << "helper for the app-kill test";
    auto owned = start_owned_shell("sleep 100 & setsid sleep 100 & echo up; wait");
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->resume());
    read_owned_until(*owned, "up");
    std::ofstream(std::string(report) + ".part") << owned->tree_marker();
    // The rename makes the report appear whole: the parent polls for the final name and must never
    // read half a marker. The temporary stream has already closed the file.
    fs::rename(std::string(report) + ".part", report);
    std::this_thread::sleep_for(100s);
}

TEST(PellionOwnedProcess, KillingTheAppLeavesNoOwnedProcess) {
    // The default backend (a cgroup where one is delegated) and the process-group one.
    for (const char* backend : {"", "off"}) {
        SCOPED_TRACE(*backend ? "process group" : "default backend");
        TempFolder folder;
        fs::path report = folder.path() / "marker";
        pid_t helper = ::fork();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
            ::setenv("ORVEL_TEST_OWNED_REPORT", report.c_str(), 1);
            ::setenv("ORVEL_OWNED_CGROUP", backend, 1);
            ::execl("/proc/self/exe", "pellion_tests", "--gtest_filter=PellionOwnedProcessHelper.*", nullptr);
            ::_exit(127);
        }
        ASSERT_TRUE(wait_until([&] { return fs::exists(report); }));
        std::string marker;
        std::ifstream(report) >> marker;
        // "up" can come before the background children have started on a loaded machine, and a
        // process in the middle of exec shows no environment for a moment: one full count is enough.
        std::size_t counted = 0;
        // The wait's own result isn't needed, since counted keeps the last number for the check
        // and its message.
        wait_until([&] { return (counted = processes_with_environment_entry(marker).size()) >= 3u; });
        EXPECT_GE(counted, 3u);
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
        // SIGKILL runs no destructors in the helper, so the tree must vanish without its help.
        EXPECT_TRUE(owned_tree_gone_within(marker, kPatience));
    }
}

}  // namespace
}  // namespace orvel
