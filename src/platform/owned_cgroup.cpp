/*
 * Keeps one process tree in a cgroup v2 folder, so that it can be limited in memory, signalled and
 * ended as a whole. With ORVEL_OWNED_CGROUP empty, place_owned_tree first asks the user's systemd
 * for a scope; otherwise, or when that fails, it makes a folder under the delegated base and moves
 * the process in. Either way the result is an OwnedCgroup whose destructor kills what is left and
 * then waits a bounded time for the group to empty. Once removed_ is set, signalling and removal
 * through the object do nothing more.
 */
#include "platform/owned_cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/proc_file.h"
#include "core/settings.h"
#include "platform/process.h"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

// Writes the whole text at once, as cgroup files want; the errno text on failure.
Status write_cgroup_file(const fs::path& file, std::string_view text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(file.filename().string() + ": " + errno_text(errno));
    ssize_t written;
    do written = ::write(fd, text.data(), text.size());
    while (written < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    int cause = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) return fail(file.filename().string() + ": " + errno_text(cause));
    return {};
}

// A file that is absent or unreadable gives an empty text, not an error; cgroup_populated relies
// on this to choose its fallback.
std::string read_cgroup_file(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cgroup2 mount point, from the mount table.
std::optional<fs::path> cgroup2_mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // The number of optional fields before " - " varies, so the type is read after the
        // separator and the mount point is counted from the start. In "30 23 0:26 / /sys/fs/cgroup
        // rw shared:4 - cgroup2 cgroup2 rw" the type is "cgroup2" and the field at index 4 is
        // "/sys/fs/cgroup".
        auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, separator));
        std::string field, mount_point;
        for (int i = 0; i < 5 && head >> field; ++i)
            if (i == 4) mount_point = field;
        if (!mount_point.empty()) return fs::path(mount_point);
    }
    return std::nullopt;
}

// The "0::" line of /proc/<pid>/cgroup: the process's place in the v2 tree.
std::optional<fs::path> cgroup_folder_of(const std::string& pid) {
    auto mount = cgroup2_mount();
    if (!mount) return std::nullopt;
    std::istringstream groups(read_proc_file("/proc/" + pid + "/cgroup").value_or(""));
    std::string line;
    while (std::getline(groups, line)) {
        if (!line.starts_with("0::")) continue;
        // The leading "/" must go, because joining an absolute path would replace the mount point.
        // With the mount at /sys/fs/cgroup, "0::/user.slice/a" gives /sys/fs/cgroup/user.slice/a,
        // and "0::/" gives the mount point itself.
        std::string relative = line.substr(3);
        while (relative.starts_with('/')) relative.erase(0, 1);
        return relative.empty() ? *mount : *mount / relative;
    }
    return std::nullopt;
}

// A cheap test that spares starting busctl where no bus can be found. It shows only that an
// address or a socket path exists, not that a manager answers.
bool has_user_bus() {
    if (!setting_or("DBUS_SESSION_BUS_ADDRESS", "").empty()) return true;
    std::string runtime = setting_or("XDG_RUNTIME_DIR", "");
    return !runtime.empty() && fs::exists(fs::path(runtime) / "bus");
}

// The pid keeps running processes apart and the counter keeps the groups of one process apart: in
// process 812 the prefix "orvel-owned-" gives "orvel-owned-812-0", then "orvel-owned-812-1".
std::string next_owned_group_name(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Making a subgroup needs write access to the folder, and moving a process from there into it
// needs write access to cgroup.procs as well.
bool may_create_groups_in(const fs::path& folder) {
    return ::access(folder.c_str(), W_OK) == 0 && ::access((folder / "cgroup.procs").c_str(), W_OK) == 0;
}

}  // namespace

std::optional<fs::path> delegated_cgroup_base() {
    std::string setting = setting_or("ORVEL_OWNED_CGROUP", "");
    if (setting == "off") return std::nullopt;
    // A folder named by the setting is used as given and is not looked up in the mount table; it
    // still has to pass the write test below.
    std::optional<fs::path> base = setting.empty() ? cgroup_folder_of("self") : std::optional<fs::path>(setting);
    if (!base || !may_create_groups_in(*base)) return std::nullopt;
    return base;
}

Result<std::unique_ptr<OwnedCgroup>> OwnedCgroup::create(const fs::path& base,
                                                        std::optional<std::uint64_t> memory_limit_bytes) {
    std::unique_ptr<OwnedCgroup> group(new OwnedCgroup());
    group->path_ = base / next_owned_group_name("orvel-owned-");
    if (::mkdir(group->path_.c_str(), 0755) != 0) {
        // Nothing was created, so the destructor must not signal or remove whatever may already
        // stand at that path.
        group->removed_ = true;
        return fail("Unable to create the process group's cgroup: " + errno_text(errno));
    }
    if (memory_limit_bytes) {
        // The controller reaches the new group only when the base passes it on; a base
        // that holds processes itself cannot, and the tree then runs without the limit.
        std::string offered = read_cgroup_file(base / "cgroup.controllers");
        std::string passed = read_cgroup_file(base / "cgroup.subtree_control");
        // The result is ignored on purpose: whether memory.max then exists in the new group
        // decides if a limit can be set. Failing to set one does not fail the creation.
        if (offered.find("memory") != std::string::npos && passed.find("memory") == std::string::npos)
            (void)write_cgroup_file(base / "cgroup.subtree_control", "+memory");
        if (fs::exists(group->path_ / "memory.max"))
            group->memory_limited_ =
                write_cgroup_file(group->path_ / "memory.max", std::to_string(*memory_limit_bytes)).has_value();
    }
    return group;
}

Result<std::unique_ptr<OwnedCgroup>> OwnedCgroup::adopt_into_user_scope(int pid,
                                                                       std::optional<std::uint64_t> memory_limit_bytes) {
    if (!has_user_bus()) return fail("no user session bus");
    std::string unit = next_owned_group_name("orvel-tree-") + ".scope";
    // The arguments follow the signature "ssa(sv)a(sa(sv))": unit name, job mode, an array of
    // properties, an array of auxiliary units. The array's count must match what follows: 3 for
    // Description, PIDs and CollectMode, 4 when MemoryMax is added. The "1" after "au" is the
    // length of the pid list.
    std::vector<std::string> call = {"busctl", "--user", "call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "StartTransientUnit", "ssa(sv)a(sa(sv))",
                                     unit, "fail", memory_limit_bytes ? "4" : "3", "Description", "s",
                                     "ORVEL OS owned process tree", "PIDs", "au", "1", std::to_string(pid),
                                     "CollectMode", "s", "inactive-or-failed"};
    if (memory_limit_bytes) call.insert(call.end(), {"MemoryMax", "t", std::to_string(*memory_limit_bytes)});
    // The empty array of auxiliary units; it has to come after the optional MemoryMax property.
    call.push_back("0");
    ProcessSpec spec;
    spec.argv = call;
    spec.timeout = std::chrono::seconds(3);
    spec.kill_grace = std::chrono::milliseconds(0);
    auto answered = run_process(spec);
    if (!answered) return fail(answered.error());
    if (!answered->succeeded()) return fail("systemd did not start the scope: " + answered->standard_error);
    // The job runs after the call returns; the held child waits until it has moved.
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        auto folder = cgroup_folder_of(std::to_string(pid));
        if (folder && folder->filename() == unit) {
            std::unique_ptr<OwnedCgroup> group(new OwnedCgroup());
            group->path_ = *folder;
            group->systemd_scope_ = true;
            if (memory_limit_bytes) {
                std::string limit = read_cgroup_file(*folder / "memory.max");
                // Compared by prefix because the file ends with a newline. A group without a limit
                // reads "max" and so does not match.
                group->memory_limited_ = limit.starts_with(std::to_string(*memory_limit_bytes));
            }
            return group;
        }
        // A process without a readable cgroup folder ends the wait at once; one that is merely
        // still elsewhere gets up to two seconds, looked at every 5 ms.
        if (!folder || std::chrono::steady_clock::now() - started > std::chrono::seconds(2))
            return fail("systemd did not move the process into " + unit);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::unique_ptr<OwnedCgroup> place_owned_tree(int pid, std::optional<std::uint64_t> memory_limit_bytes) {
    if (setting_or("ORVEL_OWNED_CGROUP", "").empty())
        if (auto scope = OwnedCgroup::adopt_into_user_scope(pid, memory_limit_bytes)) return std::move(*scope);
    auto base = delegated_cgroup_base();
    if (!base) return nullptr;
    auto group = OwnedCgroup::create(*base, memory_limit_bytes);
    // When the move fails, the new group is destroyed on return. The process never entered it, so
    // the destructor's SIGKILL does not reach it.
    if (!group || !(*group)->adopt(pid)) return nullptr;
    return std::move(*group);
}

OwnedCgroup::~OwnedCgroup() {
    if (removed_) return;
    signal_all(SIGKILL);
    const auto started = std::chrono::steady_clock::now();
    // Killed processes leave the group only once they have exited, so removal is retried for up to
    // three seconds. The signal is repeated for members forked between listing and killing.
    while (!remove() && std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
        signal_all(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Moves this one process only. Children it forks later start in the group, but those it already
// has stay where they are, so adopt it before it forks.
Status OwnedCgroup::adopt(int pid) { return write_cgroup_file(path_ / "cgroup.procs", std::to_string(pid)); }

namespace {
std::vector<int> cgroup_member_pids(const fs::path& folder) {
    std::vector<int> pids;
    std::ifstream procs(folder / "cgroup.procs");
    int pid = 0;
    while (procs >> pid) pids.push_back(pid);
    return pids;
}
}  // namespace

void signal_cgroup_members(const fs::path& folder, int signal) {
    if (signal == SIGKILL && write_cgroup_file(folder / "cgroup.kill", "1")) return;
    // Kernels before 5.14 have no cgroup.kill: each member by hand (a member that
    // forks meanwhile is caught by the caller's next round).
    for (int pid : cgroup_member_pids(folder)) ::kill(pid, signal);
}

bool cgroup_populated(const fs::path& folder) {
    std::string events = read_cgroup_file(folder / "cgroup.events");
    // With no events file to read, the member list decides. A folder that is already gone has
    // neither and counts as empty, which is how a scope cleaned up by systemd is recognised. The
    // events file also covers subgroups, which cgroup.procs does not list.
    if (events.empty()) return !cgroup_member_pids(folder).empty();
    return events.find("populated 1") != std::string::npos;
}

std::vector<int> OwnedCgroup::members() const { return cgroup_member_pids(path_); }

void OwnedCgroup::signal_all(int signal) {
    if (!removed_) signal_cgroup_members(path_, signal);
}

// Safe to call repeatedly. For a scope it only notes that the members are gone; for an own folder
// rmdir succeeds only when no process or subgroup remains, and a folder that has already vanished
// counts as removed.
bool OwnedCgroup::remove() {
    if (removed_) return true;
    if (systemd_scope_)
        removed_ = !populated();
    else if (::rmdir(path_.c_str()) == 0 || errno == ENOENT)
        removed_ = true;
    return removed_;
}

}  // namespace orvel::platform
