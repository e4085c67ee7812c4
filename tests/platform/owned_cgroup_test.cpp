#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/owned_process_tools.h"
#include "fixtures/scoped_environment.h"
#include "platform/owned_cgroup.h"
#include "platform/process.h"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two ways an owned tree is kept: its own cgroup, or its process group and marker.
enum class Backend { cgroup, process_group };

std::string backend_name(Backend backend) { return backend == Backend::cgroup ? "cgroup" : "process group"; }

// Sets the backend for one test; false (with the reason) when this machine lacks it.
bool choose_backend(orvel::testing::ScopedEnvironment& environment, Backend backend, std::string& why_not) {
    if (backend == Backend::process_group) {
        environment.set("ORVEL_OWNED_CGROUP", "off");
        return true;
    }
    environment.set("ORVEL_OWNED_CGROUP", std::nullopt);
    if (delegated_cgroup_base()) return true;
    why_not = "no delegated cgroup v2 folder is writable here (the user's systemd does not delegate one); "
              "set ORVEL_OWNED_CGROUP to a writable cgroup v2 folder to run the cgroup backend";
    return false;
}

using orvel::testing::owned_tree_gone_within;
using orvel::testing::read_owned_until;
using orvel::testing::start_owned_shell;

std::string cgroup_line_of(int pid) {
    std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(groups, line))
        if (line.starts_with("0::")) return line.substr(3);
    return {};
}

TEST(OwnedProcessBackends, TerminateEndsTreesThatLeftTheirSessionAndIgnoreTerm) {
    for (Backend backend : {Backend::cgroup, Backend::process_group}) {
        SCOPED_TRACE(backend_name(backend));
        orvel::testing::ScopedEnvironment environment;
        std::string why_not;
        if (!choose_backend(environment, backend, why_not)) {
            std::cout << "[  NOTE    ] cgroup backend not tested: " << why_not << "\n";
            continue;
        }
        for (const char* script : {"sleep 100 & setsid sleep 100 & echo up; wait",
                                   "trap '' TERM; sleep 100 & setsid sh -c 'trap \"\" TERM; sleep 100' & echo up; wait"}) {
            SCOPED_TRACE(script);
            auto owned = start_owned_shell(script);
            ASSERT_TRUE(owned);
            EXPECT_EQ(owned->cgroup_path().has_value(), backend == Backend::cgroup);
            ASSERT_TRUE(owned->resume());
            read_owned_until(*owned, "up");
            std::this_thread::sleep_for(100ms);
            EXPECT_GE(processes_with_environment_entry(owned->tree_marker()).size(), 3u);
            auto started = std::chrono::steady_clock::now();
            EXPECT_TRUE(owned->terminate(300ms, 3s));
            EXPECT_TRUE(owned_tree_gone_within(owned->tree_marker(), 3s));
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
            auto folder = owned->cgroup_path();
            owned.reset();
            if (folder) {
                EXPECT_FALSE(fs::exists(*folder)) << "the emptied cgroup is removed";
            }
        }
    }
}

TEST(OwnedProcessBackends, TheHeldChildRunsInsideItsCgroupAndDropsItWithTheTree) {
    orvel::testing::ScopedEnvironment environment;
    std::string why_not;
    if (!choose_backend(environment, Backend::cgroup, why_not)) GTEST_SKIP() << why_not;
    auto owned = start_owned_shell("echo up; sleep 100 & setsid sleep 100 & wait", std::uint64_t{512} << 20);
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->cgroup_path());
    fs::path folder = *owned->cgroup_path();
    // Moved in before it ran: nothing it starts can be outside.
    EXPECT_TRUE(cgroup_line_of(owned->pid()).ends_with("/" + folder.filename().string()));
    if (owned->memory_limited()) {
        std::ifstream limit(folder / "memory.max");
        std::string value;
        limit >> value;
        EXPECT_EQ(value, std::to_string(std::uint64_t{512} << 20));
    } else {
        std::cout << "[  NOTE    ] the memory controller is not offered to this cgroup; the tree runs unlimited\n";
    }
    ASSERT_TRUE(owned->resume());
    read_owned_until(*owned, "up");
    std::this_thread::sleep_for(100ms);
    std::ifstream procs(folder / "cgroup.procs");
    int members = 0;
    for (int pid; procs >> pid;) ++members;
    EXPECT_GE(members, 3);
    std::string marker = owned->tree_marker();
    owned.reset();
    EXPECT_TRUE(owned_tree_gone_within(marker, 3s));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(OwnedProcessBackends, OffOrAnUnwritableBaseFallsBackToTheProcessGroup) {
    orvel::testing::ScopedEnvironment environment("ORVEL_OWNED_CGROUP", "off");
    EXPECT_FALSE(delegated_cgroup_base());
    environment.set("ORVEL_OWNED_CGROUP", "/proc/no-such-cgroup");
    EXPECT_FALSE(delegated_cgroup_base());
    auto owned = start_owned_shell("exit 4");
    ASSERT_TRUE(owned);
    EXPECT_FALSE(owned->cgroup_path());
    ASSERT_TRUE(owned->resume());
    EXPECT_EQ(owned->wait_exit(), 4);
}

}  // namespace
}  // namespace orvel::platform
