/*
 * Exercises owned process trees against real processes, cgroups and /proc, once per way of keeping
 * a tree where both apply. A tree starts held, is inspected, is resumed, and is then ended by
 * terminate or by dropping its owner; the marker in its environment finds members that moved to
 * another session. Environment variables choose the back end, so they are set before the shell
 * starts. A fake busctl stands in for the user manager, and a private pid namespace makes pid
 * reuse repeatable.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "fixtures/owned_process_tools.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/wait_until.h"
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
    // The reason is written on this path alone, so callers read it after a false return, to skip
    // or to print a note.
    why_not = "no delegated cgroup v2 folder is writable here (the user's systemd does not delegate one); "
              "set ORVEL_OWNED_CGROUP to a writable cgroup v2 folder to run the cgroup backend";
    return false;
}

using orvel::testing::owned_tree_gone_within;
using orvel::testing::read_owned_until;
using orvel::testing::kPatience;
using orvel::testing::start_owned_shell;
using orvel::testing::wait_until;

// Whether the tree's shell and its two sleepers all carry the marker (the sleepers may still be forking).
bool whole_tree_started(const std::string& marker) {
    // Counts by environment entry, which a child inherits, so a sleeper that called setsid still
    // counts. Three is a minimum, not an exact number: the nested sh in one of the scripts may add
    // a process of its own.
    return wait_until([&] { return processes_with_environment_entry(marker).size() >= 3; });
}

// The cgroup v2 line has the form "0::/path", so dropping three characters turns "0::/a/b" into
// "/a/b". A process that is gone or has no such line gives an empty string, which fails the
// caller's suffix check.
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
            // Goes on to the next back end instead of skipping: GTEST_SKIP would leave the
            // function and the process group half would not run.
            continue;
        }
        // In both scripts setsid takes one sleeper out of the shell's process group, so a signal
        // to that group would miss it. The second also ignores TERM, and since ignored signals
        // stay ignored across fork and exec, its sleepers do too; TERM alone cannot end that tree.
        // The closing wait keeps the shell alive as the third process.
        for (const char* script : {"sleep 100 & setsid sleep 100 & echo up; wait",
                                   "trap '' TERM; sleep 100 & setsid sh -c 'trap \"\" TERM; sleep 100' & echo up; wait"}) {
            SCOPED_TRACE(script);
            auto owned = start_owned_shell(script);
            ASSERT_TRUE(owned);
            EXPECT_EQ(owned->cgroup_path().has_value(), backend == Backend::cgroup);
            ASSERT_TRUE(owned->resume());
            read_owned_until(*owned, "up");
            EXPECT_TRUE(whole_tree_started(owned->tree_marker()));
            auto started = std::chrono::steady_clock::now();
            EXPECT_TRUE(owned->terminate(300ms, kPatience));
            EXPECT_TRUE(owned_tree_gone_within(owned->tree_marker(), kPatience));
            // Well short of the sleepers' 100 s: terminate ended them rather than outwaiting them.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
            // Copied out before the reset, because the owner cannot be asked afterwards. The
            // process group back end has no folder, so the check below is passed over.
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
    // The limit was given as 512 << 20, or 536870912 bytes. That is a whole number of pages, so
    // the kernel reports it back unrounded and the texts can be compared exactly.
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
    // The file lists one pid per line and is reopened on each poll to get a fresh list. A forked
    // child starts in its parent's cgroup, and setsid does not change that, so both sleepers are
    // counted beside the shell.
    EXPECT_TRUE(wait_until([&] {
        std::ifstream procs(folder / "cgroup.procs");
        int members = 0;
        for (int pid; procs >> pid;) ++members;
        return members >= 3;
    }));
    std::string marker = owned->tree_marker();
    // No terminate call comes before this, so dropping the owner has to end the tree by itself.
    // The marker and folder were saved earlier for the checks that follow.
    owned.reset();
    EXPECT_TRUE(owned_tree_gone_within(marker, kPatience));
    EXPECT_FALSE(fs::exists(folder));
}

// A stand-in for the user's systemd: busctl records its call and, like the manager,
// makes the scope's cgroup and moves the named process into it.
class UserScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        if (!choose_backend(environment, Backend::cgroup, why_not)) GTEST_SKIP() << why_not;
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/orvel-busctl-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        bin = pattern;
        // Lies under the delegated base so that mkdir makes a real cgroup that a process can be
        // moved into. The pid keeps concurrent runs apart.
        manager_root = *delegated_cgroup_base() / ("orvel-fake-user-manager-" + std::to_string(::getpid()));
        fs::create_directories(manager_root);
        // The arguments go one per line to busctl.args before BUSCTL_FAILS is looked at, so a
        // refused call is recorded too. The unit name is the eighth argument. The loop shifts
        // until PIDs is $1; then $2 is the type "au", $3 the count 1 and $4 the pid. The temporary
        // stream closes at the end of the statement, so the script is complete before anything
        // runs it.
        std::ofstream(bin / "busctl") << "#!/bin/sh\n"
                                      << "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                      << "[ -n \"$BUSCTL_FAILS\" ] && { echo 'Failed to connect to bus' >&2; exit 1; }\n"
                                      << "unit=$8; pid=''\n"
                                      << "while [ $# -gt 0 ]; do [ \"$1\" = PIDs ] && pid=$4; shift; done\n"
                                      << "mkdir '" << manager_root.string() << "'/\"$unit\"\n"
                                      << "echo \"$pid\" > '" << manager_root.string() << "'/\"$unit\"/cgroup.procs\n"
                                      << "echo 'o \"/org/freedesktop/systemd1/job/7\"'\n";
        fs::permissions(bin / "busctl", fs::perms::owner_all);
        environment.set("PATH", bin.string() + ":/usr/bin:/bin");
        environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp skipped; the path is still empty then and there is
        // nothing to undo.
        if (manager_root.empty()) return;
        // A cgroup goes away by rmdir on its folder; its control files cannot be unlinked one by
        // one, so remove_all would not do. The iterator also yields such files, and rmdir just
        // fails on them. Scopes go before their parent, which cannot be removed while it has
        // children.
        for (const auto& scope : fs::directory_iterator(manager_root)) ::rmdir(scope.path().c_str());
        ::rmdir(manager_root.c_str());
        fs::remove_all(bin);
    }
    orvel::testing::ScopedEnvironment environment;
    fs::path bin;
    fs::path manager_root;
};

TEST_F(UserScopeTest, TheTreeGoesIntoATransientScopeWithItsMemoryLimit) {
    auto owned = start_owned_shell("echo up; sleep 100 & setsid sleep 100 & wait", std::uint64_t{256} << 20);
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->cgroup_path());
    fs::path scope = *owned->cgroup_path();
    EXPECT_EQ(scope.parent_path(), manager_root);
    EXPECT_TRUE(scope.filename().string().starts_with("orvel-tree-"));
    EXPECT_TRUE(scope.filename().string().ends_with(".scope"));
    std::ifstream args(bin / "busctl.args");
    std::vector<std::string> call;
    for (std::string line; std::getline(args, line);) call.push_back(line);
    // After the signature come the unit name, the mode and a property count of 4, then name, type
    // and value for each property. PIDs is an array, so its value has its own length, 1, ahead of
    // the pid. MemoryMax is 256 << 20, or 268435456 bytes, and the last "0" is the empty auxiliary
    // list.
    std::vector<std::string> expected = {"--user", "call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                         "org.freedesktop.systemd1.Manager", "StartTransientUnit", "ssa(sv)a(sa(sv))",
                                         scope.filename().string(), "fail", "4", "Description", "s",
                                         "ORVEL OS owned process tree", "PIDs", "au", "1",
                                         std::to_string(owned->pid()), "CollectMode", "s", "inactive-or-failed",
                                         "MemoryMax", "t", std::to_string(std::uint64_t{256} << 20), "0"};
    EXPECT_EQ(call, expected);

    ASSERT_TRUE(owned->resume());
    read_owned_until(*owned, "up");
    std::string marker = owned->tree_marker();
    EXPECT_TRUE(whole_tree_started(marker));
    EXPECT_TRUE(owned->terminate(300ms, kPatience));
    EXPECT_TRUE(owned_tree_gone_within(marker, kPatience));
    owned.reset();
    // Checked after the drop, when a cgroup the tree made for itself would be gone, as the tests
    // above show. TearDown removes this one.
    EXPECT_TRUE(fs::exists(scope)) << "the scope is left for systemd to collect";
}

TEST_F(UserScopeTest, WithoutAUserManagerTheTreeGetsACgroupOfItsOwn) {
    environment.set("BUSCTL_FAILS", "1");
    auto owned = start_owned_shell("exit 0");
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->cgroup_path());
    EXPECT_NE(owned->cgroup_path()->parent_path(), manager_root);
    EXPECT_TRUE(fs::exists(bin / "busctl.args")) << "the user manager was asked first";
    ASSERT_TRUE(owned->resume());
    EXPECT_EQ(owned->wait_exit(), 0);
}

TEST(OwnedProcessBackends, OffOrAnUnwritableBaseFallsBackToTheProcessGroup) {
    orvel::testing::ScopedEnvironment environment("ORVEL_OWNED_CGROUP", "off");
    EXPECT_FALSE(delegated_cgroup_base());
    environment.set("ORVEL_OWNED_CGROUP", "/proc/no-such-cgroup");
    EXPECT_FALSE(delegated_cgroup_base());
    // A distinctive status: 4 can only come from the script having run, where 0 might be a
    // default.
    auto owned = start_owned_shell("exit 4");
    ASSERT_TRUE(owned);
    EXPECT_FALSE(owned->cgroup_path());
    ASSERT_TRUE(owned->resume());
    EXPECT_EQ(owned->wait_exit(), 4);
}

// Whether any keeper of an owned tree still runs.
bool keeper_running() {
    // Arguments in cmdline end in a NUL byte, so the fourth getline leaves argv[3] to compare.
    // Entries of /proc that are not processes have no cmdline and leave the line empty. The scan
    // covers whatever this /proc shows, which inside a private pid namespace is that namespace
    // alone.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line;
        std::getline(in, line, '\0');
        std::getline(in, line, '\0');
        std::getline(in, line, '\0');
        std::getline(in, line, '\0');
        if (line == "orvel-keeper") return true;
    }
    return false;
}

// Set for the inner run, so that it carries out the test instead of starting itself again.
constexpr const char* kInPidNamespace = "ORVEL_TEST_IN_PID_NAMESPACE";

// An owned tree that ended and was reaped leaves its pid free: the program the kernel gives that
// pid next, a group leader as a browser is, is never signalled when the tree is dropped. Runs in
// a pid namespace of its own, where the next pid can be chosen.
TEST(OwnedProcessBackends, ADroppedTreeNeverSignalsTheProgramThatTookItsPid) {
    if (!std::getenv(kInPidNamespace)) {
        // Tries the same unshare flags on a trivial command first, so a machine that forbids
        // namespaces skips rather than fails.
        if (std::system("unshare --user --map-root-user --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no pid namespace can be made here";
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // Must follow the name in the TEST line above: by default gtest exits with 0 when a filter
        // matches nothing, and the outer run would then pass with nothing tested.
        const std::string filter = "--gtest_filter=OwnedProcessBackends.ADroppedTreeNeverSignalsTheProgramThatTookItsPid";
        const std::string command = std::string("env ") + kInPidNamespace + "=1 unshare --user --map-root-user --pid --fork --mount-proc '" +
                                    self + "' " + filter;
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    orvel::testing::ScopedEnvironment environment("ORVEL_OWNED_CGROUP", "off");
    auto owned = start_owned_shell("exit 0");
    ASSERT_TRUE(owned);
    ASSERT_TRUE(owned->resume());
    ASSERT_EQ(owned->wait_exit(), 0);
    const pid_t freed = owned->pid();
    {
        // The kernel hands out the number after the one written here: for a freed pid of 12,
        // writing 11 makes the next fork 12. The block closes the stream, so the value is written
        // out before that fork.
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << freed - 1;
    }
    int led[2];
    ASSERT_EQ(::pipe(led), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::setsid();
        (void)!::write(led[1], "l", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(led[1]);
    char byte = 0;
    // Only once it leads a group of its own does the freed number name that group.
    ASSERT_EQ(::read(led[0], &byte, 1), 1);
    ::close(led[0]);
    // Without the same number the rest would prove nothing, so a miss stops the test here.
    ASSERT_EQ(other, freed);
    owned.reset();
    // A keeper might still send its signals after the drop, so the check on the other program
    // waits until none runs.
    EXPECT_TRUE(wait_until([] { return !keeper_running(); }));
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended; its pid would mean it was killed.
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the program under the freed pid was ended by signal " << WTERMSIG(status);
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
}

}  // namespace
}  // namespace orvel::platform
