#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "workspace/workspace_lock.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a copy of this program of this user holding the workspace is refused with:
// the process named as a port's holder is.
std::string own_holder_text(pid_t pid) {
    std::string name = file_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const passwd* user = ::getpwuid(::getuid());
    return "ORVEL OS could not open its workspace because another ORVEL OS process is using it (process " +
           std::to_string(pid) + " (" + name + ") of user " + (user ? user->pw_name : "?") +
           "). Close the other ORVEL OS process and try again.";
}

// Another process holding the workspace: it takes the lock and says so on a
// pipe; told 'x', it says in the file that it is exiting, and ends when told
// again. Killed at the end of the test otherwise.
class OtherHolder {
public:
    explicit OtherHolder(const fs::path& root, std::uint16_t guard_port = 0) {
        int held[2];
        int told[2];
        if (::pipe(held) != 0 || ::pipe(told) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(held[0]);
            ::close(told[1]);
            if (!take_workspace_lock(root)) _exit(2);
            if (guard_port != 0) name_guard_port_in_workspace_locks(guard_port);
            char byte = 'h';
            if (::write(held[1], &byte, 1) != 1 || ::read(told[0], &byte, 1) != 1) _exit(3);
            if (byte != 'x') ::pause();
            mark_workspace_locks_exiting();
            (void)::read(told[0], &byte, 1);
            _exit(0);
        }
        ::close(held[1]);
        ::close(told[0]);
        char byte = 0;
        is_holding_ = ::read(held[0], &byte, 1) == 1;
        ::close(held[0]);
        tell_ = told[1];
    }
    ~OtherHolder() {
        if (tell_ >= 0) ::close(tell_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool is_holding() const { return is_holding_; }
    pid_t pid() const { return pid_; }
    void tell(char byte) { (void)::write(tell_, &byte, 1); }

private:
    pid_t pid_ = -1;
    int tell_ = -1;
    bool is_holding_ = false;
};

// The kernel lists every lock of the machine a page per read; on a busy one,
// locks taken and let go meanwhile shift the list under the reader. The holder
// is found at every look all the same, and a look at a workspace nobody holds
// refuses no start made beside it.
TEST(WorkspaceLock, TheHolderIsFoundWhileTheMachinesOtherLocksComeAndGo) {
    testing::TempFolder folder{"workspace-lock-busy"};
    const auto root = folder.path() / "workspace";
    auto locked = [&](const std::string& name) {
        const int fd = ::open((folder.path() / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        return fd;
    };
    // Held throughout: a list of many pages.
    std::vector<int> held;
    for (int i = 0; i < 400; ++i) {
        held.push_back(locked("held-" + std::to_string(i)));
        ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t)
        churn.emplace_back([&, t] {
            std::vector<int> fds;
            for (int i = 0; i < 200; ++i) fds.push_back(locked("churn-" + std::to_string(t) + "-" + std::to_string(i)));
            while (!stop) {
                for (int fd : fds) (void)::flock(fd, LOCK_EX);
                for (int fd : fds) (void)::flock(fd, LOCK_UN);
            }
            for (int fd : fds) ::close(fd);
        });
    int missed = 0;
    {
        OtherHolder other(root);
        ASSERT_TRUE(other.is_holding());
        for (int look = 0; look < 200; ++look)
            if (auto holder = workspace_lock_holder(root); !holder || holder->pid != other.pid()) ++missed;
    }
    stop = true;
    for (auto& thread : churn) thread.join();
    for (int fd : held) ::close(fd);
    EXPECT_EQ(missed, 0) << "of 200 looks";

    // Nobody holds it now: starts, each a process of its own with no grace, while
    // other processes look at the workspace without pause.
    std::vector<pid_t> lookers;
    for (int i = 0; i < 3; ++i)
        if (const pid_t looker = fork(); looker == 0)
            for (;;) (void)workspace_lock_holder(root);
        else lookers.push_back(looker);
    int refused = 0;
    for (int start = 0; start < 50; ++start) {
        const pid_t child = fork();
        if (child == 0) _exit(take_workspace_lock(root).value_or(false) ? 0 : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++refused;
    }
    for (const pid_t looker : lookers) {
        ::kill(looker, SIGKILL);
        ::waitpid(looker, nullptr, 0);
    }
    EXPECT_EQ(refused, 0) << "of 50 starts";
}

// A holder with its single-instance guard names the guard's port, running and
// exiting alike; a record of another process names nothing of the holder's.
TEST(WorkspaceLock, TheHoldersFileNamesItsGuardPort) {
    testing::TempFolder folder{"workspace-lock-port"};
    const auto root = folder.path() / "workspace";
    OtherHolder other(root, 4242);
    ASSERT_TRUE(other.is_holding());
    EXPECT_EQ(file_text(workspace_lock_file(root)), std::to_string(other.pid()) + " running 4242\n");
    auto holder = workspace_lock_holder(root);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->guard_port, 4242);
    EXPECT_FALSE(holder->is_exiting);

    other.tell('x');
    ASSERT_TRUE(testing::wait_until([&] {
        return file_text(workspace_lock_file(root)) == std::to_string(other.pid()) + " exiting 4242\n";
    }));
    holder = workspace_lock_holder(root);
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->is_exiting);
    EXPECT_EQ(holder->guard_port, 4242);

    const auto lock = workspace_lock_file(root);
    std::ofstream(lock.string() + ".other") << "1 running 5353\n";
    fs::rename(lock.string() + ".other", lock);
    holder = workspace_lock_holder(root);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, other.pid());
    EXPECT_EQ(holder->guard_port, std::nullopt);
}

// The kernel's list is read by device and inode together: a flock of another
// file system on the same inode number is not the workspace's holder, nor is a
// waiter or a lock of another kind on the workspace's own file.
TEST(WorkspaceLock, TheKernelsListNamesAHolderByDeviceAndInode) {
    const std::string listed =
        "1: FLOCK  ADVISORY  WRITE 4242 00:2f:131074 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 5151 08:02:131074 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 6161 08:02:131074 0 EOF\n"
        "3: OFDLCK ADVISORY  READ  -1 08:02:131074 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 1234 08:02:131074 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 7373 103:1a5:131074 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 8484 08:02:1310740 0 EOF\n"
        "7: FLOCK  ADVISORY  READ  9595 00:31:262148 0 EOF\n"
        "8: FLOCK  ADVISORY  WRITE 2626 00:1f:524290 0 EOF\n";
    const struct {
        std::string_view name;
        dev_t device;
        ino_t inode;
        pid_t holder;
        std::optional<dev_t> mount_device = std::nullopt;
    } cases[] = {
        {"the workspace's file system", ::makedev(0x08, 0x02), 131074, 1234},
        {"another one with the same inode", ::makedev(0x00, 0x2f), 131074, 4242},
        {"device numbers of more than two digits", ::makedev(0x103, 0x1a5), 131074, 7373},
        {"an inode listed only on other file systems", ::makedev(0x00, 0x30), 131074, 0},
        {"an inode whose number begins another's", ::makedev(0x08, 0x02), 13107, 0},
        // Another process's look at a free lock holds it shared for an instant.
        {"a shared lock only", ::makedev(0x00, 0x31), 262148, 0},
        // A btrfs subvolume: stat gives its own device, the list the file system's.
        {"the mount's device where stat's differs", ::makedev(0x00, 0x3c), 524290, 2626, ::makedev(0x00, 0x1f)},
        {"a mount's device for an inode not on it", ::makedev(0x00, 0x3c), 524290, 0, ::makedev(0x00, 0x20)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listed_flock_holder_pid(listed, c.device, c.inode, c.mount_device), c.holder) << c.name;
    EXPECT_EQ(listed_flock_holder_pid("", ::makedev(0x08, 0x02), 131074), 0);
}

TEST(WorkspaceLock, OneProcessHoldsTheWorkspaceAndSaysWhoItIs) {
    testing::TempFolder folder{"workspace-lock"};
    const auto root = folder.path() / "workspace";
    // Asked only to take an existing lock, a workspace not there is left untouched.
    auto untaken = take_workspace_lock(root, {.create = false});
    ASSERT_TRUE(untaken) << untaken.error();
    EXPECT_FALSE(*untaken);
    EXPECT_FALSE(fs::exists(root));

    {
        OtherHolder other(root);
        ASSERT_TRUE(other.is_holding());
        EXPECT_EQ(file_text(workspace_lock_file(root)), std::to_string(other.pid()) + " running\n");
        const auto holder = workspace_lock_holder(root);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->pid, other.pid());
        EXPECT_FALSE(holder->is_exiting);
        EXPECT_EQ(holder->guard_port, std::nullopt);
        EXPECT_TRUE(is_workspace_held_elsewhere(root));
        const auto refused = take_workspace_lock(root, {.running_grace = std::chrono::milliseconds(100)});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), own_holder_text(other.pid()));
        EXPECT_FALSE(holds_workspace_lock(root));
        EXPECT_EQ(file_text(workspace_lock_file(root)), std::to_string(other.pid()) + " running\n");
    }
    // Its lock went with it, whatever its file still says.
    EXPECT_FALSE(workspace_lock_holder(root));
    auto taken = take_workspace_lock(root);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(holds_workspace_lock(root));
    EXPECT_FALSE(is_workspace_held_elsewhere(root));
    EXPECT_EQ(file_text(workspace_lock_file(root)), std::to_string(::getpid()) + " running\n");
    EXPECT_EQ(fs::status(workspace_lock_file(root)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(take_workspace_lock(root).value_or(false)) << "taken again by its holder: nothing to do";

    // A lock file removed with its folder (a wipe) holds nothing: taken anew.
    fs::remove_all(root);
    EXPECT_FALSE(holds_workspace_lock(root));
    EXPECT_TRUE(take_workspace_lock(root).value_or(false));
    EXPECT_TRUE(holds_workspace_lock(root));
}

// The workspace is held by its folder: its lock file deleted, or another put in
// its place, the holder is still found and the workspace still refused; the
// holder writes its record again when it takes its lock again.
TEST(WorkspaceLock, TheLocksFileGoneOrReplacedLeavesTheWorkspaceHeld) {
    testing::TempFolder folder{"workspace-lock-file"};
    const auto root = folder.path() / "workspace";
    OtherHolder other(root);
    ASSERT_TRUE(other.is_holding());
    const auto file = workspace_lock_file(root);
    const struct {
        std::string_view name;
        void (*change)(const fs::path&);
    } cases[] = {
        {"deleted", [](const fs::path& lock) { fs::remove(lock); }},
        {"replaced",
         [](const fs::path& lock) {
             std::ofstream(lock.string() + ".other") << "1 running\n";
             fs::rename(lock.string() + ".other", lock);
         }},
    };
    for (const auto& c : cases) {
        c.change(file);
        const auto holder = workspace_lock_holder(root);
        ASSERT_TRUE(holder) << c.name;
        EXPECT_EQ(holder->pid, other.pid()) << c.name;
        EXPECT_TRUE(is_workspace_held_elsewhere(root)) << c.name;
        const auto refused = take_workspace_lock(root, {.running_grace = std::chrono::milliseconds(100)});
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), own_holder_text(other.pid())) << c.name;
        EXPECT_FALSE(holds_workspace_lock(root)) << c.name;
    }
    // This process's own lock survives the same.
    testing::TempFolder own_folder{"workspace-lock-own"};
    const auto own = own_folder.path() / "workspace";
    ASSERT_TRUE(take_workspace_lock(own).value_or(false));
    fs::remove(workspace_lock_file(own));
    EXPECT_TRUE(holds_workspace_lock(own));
    EXPECT_TRUE(take_workspace_lock(own).value_or(false));
    EXPECT_EQ(file_text(workspace_lock_file(own)), std::to_string(::getpid()) + " running\n");
}

// The holder says it is exiting and stays a while: the start says it waits,
// and has the workspace once the holder has ended.
TEST(WorkspaceLock, AnExitingHolderIsWaitedFor) {
    testing::TempFolder folder{"workspace-lock-exit"};
    const auto root = folder.path() / "workspace";
    OtherHolder other(root);
    ASSERT_TRUE(other.is_holding());
    other.tell('x');
    ASSERT_TRUE(testing::wait_until([&] {
        const auto holder = workspace_lock_holder(root);
        return holder && holder->is_exiting;
    }));

    // Standard error into a file of the test's own while the start waits.
    const auto said_file = folder.path() / "stderr";
    const int said_fd = ::open(said_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int kept_stderr = ::dup(STDERR_FILENO);
    ASSERT_GE(said_fd, 0);
    ::dup2(said_fd, STDERR_FILENO);
    Result<bool> taken = fail(std::string("not run"));
    std::thread start([&] { taken = take_workspace_lock(root); });
    const std::string waiting = "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace (process " +
                                std::to_string(other.pid()) + ") to finish exiting.\n";
    const bool said = testing::wait_until([&] { return file_text(said_file) == waiting; });
    other.tell('e');
    start.join();
    ::dup2(kept_stderr, STDERR_FILENO);
    ::close(kept_stderr);
    ::close(said_fd);
    EXPECT_TRUE(said) << file_text(said_file);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(*taken);
    EXPECT_TRUE(holds_workspace_lock(root));
    EXPECT_EQ(file_text(said_file), waiting) << "said once";
}

}  // namespace
}  // namespace orvel
