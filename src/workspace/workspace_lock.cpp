#include "workspace/workspace_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "core/proc_file.h"
#include "workspace/app_state_places.h"
#include "platform/private_folder.h"
#include "platform/shell/port_holder.h"
#include "workspace/workspace_privacy.h"

namespace orvel {
namespace {

// Far longer than another process's look at a lock holds it, even one the
// processor was taken from meanwhile on a busy machine.
constexpr std::chrono::milliseconds kLookAtTheLock{3000};

// The single-instance port this process's guard listens on (0: none yet).
std::atomic<std::uint16_t> named_guard_port{0};

// "<pid> running" or "<pid> exiting", then the guard's port once it is held:
// both states the same length, so the one write that changes it leaves no mixed
// line for a reader. Earlier builds read the pid and the state alone.
std::string holder_record(pid_t pid, bool is_exiting) {
    const auto port = named_guard_port.load();
    return std::to_string(pid) + (is_exiting ? " exiting" : " running") +
           (port != 0 ? " " + std::to_string(port) : std::string()) + "\n";
}

// What a holder keeps open: the folder's descriptor holds the workspace, the
// file's (-1: none yet) the lock earlier builds look for and the record.
struct HeldLock {
    int folder = -1;
    int file = -1;
};

struct HeldLocks {
    std::mutex mutex;
    // By the lexically normal root.
    std::map<std::filesystem::path, HeldLock> by_root;
    // The processes a wait was said for.
    std::set<pid_t> said_waiting;
};

// Never destroyed: the locks go with the process, never before it.
HeldLocks& held_locks() {
    static auto* held = new HeldLocks;
    return *held;
}

std::filesystem::path key_of(const std::filesystem::path& root) { return root.lexically_normal(); }

void close_held(HeldLock& lock) {
    if (lock.file >= 0) ::close(lock.file);
    if (lock.folder >= 0) ::close(lock.folder);
    lock = {};
}

bool write_record(int fd, pid_t pid, bool is_exiting) {
    const std::string record = holder_record(pid, is_exiting);
    return ::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
}

// Alive and not yet a zombie: a zombie's descriptors, and so its lock, are gone.
bool is_live_process(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // Gone meanwhile: its file can no longer be read.
    const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const std::string& text = *stat;
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return true;
    const char state = text[name_end + 2];
    return state != 'Z' && state != 'X';
}

// Whether any open file holds the file of `fd` locked whole, asked of the lock
// itself through an open of its own (a lock of `fd`'s own stays as it is): a
// shared lock granted at once, and let go at once, means none does. A taker
// meanwhile finds it busy for that instant and tries again. Unknown when it
// cannot be asked.
std::optional<bool> is_flock_held(int fd) {
    const int probe = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return std::nullopt;
    std::optional<bool> held;
    while (!held) {
        if (::flock(probe, LOCK_SH | LOCK_NB) == 0) held = false;
        else if (errno == EWOULDBLOCK) held = true;
        else if (errno != EINTR) break;
    }
    ::close(probe);
    return held;
}

// Who holds a file's flock, by the kernel's own list.
struct ListedHolder {
    // Nobody holds it.
    bool is_free = false;
    // The holder's pid; 0 when it is held and the list does not say by whom
    // (the list unreadable, the holder's pid not shown to this process).
    pid_t pid = 0;
};

// The device of the mount `fd`'s file is on, as the kernel's lists print it.
std::optional<dev_t> mount_device_of(int fd) {
    std::istringstream info(read_proc_file("/proc/self/fdinfo/" + std::to_string(fd)).value_or(""));
    std::string mount_id;
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("mnt_id:")) {
            std::istringstream(line.substr(7)) >> mount_id;
            break;
        }
    if (mount_id.empty()) return std::nullopt;
    std::istringstream mounts(read_proc_file("/proc/self/mountinfo").value_or(""));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || id != mount_id) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
        return ::makedev(major, minor);
    }
    return std::nullopt;
}

ListedHolder listed_flock_holder(const struct stat& info, int fd) {
    const auto held = is_flock_held(fd);
    if (held == false) return {.is_free = true};
    // The kernel hands the list out a page per read, and a lock taken or let go
    // anywhere before the holder's line between two pages shifts it past the
    // reader: on a busy machine one reading can miss it. It is read again only
    // for a lock known held, so a free workspace costs no reading at all.
    const auto mount_device = mount_device_of(fd);
    for (int reading = 0; reading < 3; ++reading) {
        const auto text = read_proc_file("/proc/locks");
        if (!text) break;
        if (const pid_t pid = listed_flock_holder_pid(*text, info.st_dev, info.st_ino, mount_device); pid != 0)
            return {.pid = pid};
        // Not asked: a reading that does not list it is taken as it stands.
        if (!held) return {.is_free = true};
    }
    return {};
}

}  // namespace

pid_t listed_flock_holder_pid(std::string_view listed, dev_t device, ino_t inode, std::optional<dev_t> mount_device) {
    // The kernel names a file "<major>:<minor>:<inode>", the device numbers in hex:
    // an inode number alone may be another file system's. It names the file
    // system's own device, which a btrfs subvolume's stat does not give: the
    // mount's device names it there.
    auto name_of = [inode](dev_t named) {
        char file[64];
        std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(named), ::minor(named),
                      static_cast<unsigned long long>(inode));
        return std::string(file);
    };
    const std::string file = name_of(device);
    const std::string on_mount = mount_device ? name_of(*mount_device) : file;
    std::istringstream lines{std::string(listed)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid_text, device_inode;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") continue;  // a waiter, not a holder
        if (kind != "FLOCK" || !(fields >> advisory >> mode >> pid_text >> device_inode)) continue;
        if (device_inode != file && device_inode != on_mount) continue;
        // A shared lock is another process's look at it, never the holder's.
        if (mode != "WRITE") continue;
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (ec == std::errc() && end == pid_text.data() + pid_text.size()) return pid;
    }
    return 0;
}

namespace {

// A quit the process was sent and has not taken yet: it is on its way out, only
// not yet run (a busy machine, a stopped process).
bool has_pending_quit(pid_t pid) {
    std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
        std::string_view mask = line;
        mask.remove_prefix(7);
        while (!mask.empty() && (mask.front() == ' ' || mask.front() == '\t')) mask.remove_prefix(1);
        std::uint64_t pending = 0;
        auto [end, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), pending, 16);
        if (ec != std::errc()) continue;
        for (int quit : {SIGTERM, SIGINT, SIGHUP})
            if (pending & (std::uint64_t{1} << (quit - 1))) return true;
    }
    return false;
}

struct Record {
    pid_t pid = 0;
    bool is_exiting = false;
    std::optional<std::uint16_t> guard_port;
};

std::optional<Record> read_record(int fd) {
    char buffer[64];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    Record record;
    auto [end, ec] = std::from_chars(text.data(), text.data() + space, record.pid);
    if (ec != std::errc() || end != text.data() + space) return std::nullopt;
    const auto state = text.substr(space + 1);
    if (state.starts_with("exiting")) record.is_exiting = true;
    else if (!state.starts_with("running")) return std::nullopt;
    if (const auto rest = state.substr(std::string_view("running").size()); rest.starts_with(' ')) {
        const auto digits = rest.substr(1, rest.find('\n') == std::string_view::npos ? rest.npos : rest.find('\n') - 1);
        std::uint16_t port = 0;
        auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (error == std::errc() && at == digits.data() + digits.size() && port != 0) record.guard_port = port;
    }
    return record;
}

// The holder of the folder's lock, else of the file's (an earlier build locks
// only the file), by what the kernel lists; the record names it when the list
// does not say who holds a held lock.
std::optional<WorkspaceLockHolder> holder_of(int folder, int file) {
    struct stat folder_info {}, file_info {};
    const bool has_folder = folder >= 0 && ::fstat(folder, &folder_info) == 0;
    const bool has_file = file >= 0 && ::fstat(file, &file_info) == 0;
    // The record is believed only from a file of this user's: the folder is
    // the user's alone, but a file another user put there names nobody.
    const bool own_file = has_file && file_info.st_uid == ::getuid() && S_ISREG(file_info.st_mode);
    const Record record = (own_file ? read_record(file) : std::nullopt).value_or(Record{});
    pid_t pid = 0;
    for (const auto& [has, info, fd] : {std::tuple{has_folder, &folder_info, folder}, std::tuple{has_file, &file_info, file}}) {
        if (!has || pid != 0) continue;
        const auto listed = listed_flock_holder(*info, fd);
        if (listed.pid != 0 && listed.pid != ::getpid()) pid = listed.pid;
        // Held, and the list does not say by whom: the record is the best name there is.
        if (!listed.is_free && listed.pid == 0) pid = record.pid;
    }
    if (pid == 0 || pid == ::getpid() || !is_live_process(pid)) return std::nullopt;
    return WorkspaceLockHolder{.pid = pid,
                               .is_exiting = (record.pid == pid && record.is_exiting) || has_pending_quit(pid),
                               .guard_port = record.pid == pid ? record.guard_port : std::nullopt,
                               .uid = platform::process_user(pid),
                               .is_this_program = record.pid == pid || platform::runs_this_program(pid)};
}

// The held folder is still the one at the root: one since removed (a wipe
// takes the whole folder) holds nothing for a new one there.
bool locks_folder_at_path(const HeldLock& held, const std::filesystem::path& root) {
    struct stat locked {}, named {};
    return held.folder >= 0 && ::fstat(held.folder, &locked) == 0 && ::stat(root.c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

bool is_file_at_path(int fd, const std::filesystem::path& file) {
    struct stat held {}, named {};
    return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Opens the record file (made when `create`) and locks it; -1 when there is
// none to open or another process holds it.
int lock_record_file(const std::filesystem::path& file, bool create) {
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0 || !write_record(fd, ::getpid(), is_process_exiting())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Made the user's alone as they are made, as the rest of the workspace is.
Status make_lock_folders(const std::filesystem::path& root, const std::filesystem::path& file) {
    // The lock is the first thing a launch writes: another user's folder gets not even that.
    if (file.parent_path() == root / "system") return require_private_workspace_folders(root);
    TRY(platform::ensure_private_folder(root, platform::FolderLink::followed));
    return platform::ensure_private_folder(file.parent_path());
}

}  // namespace

bool WorkspaceLockHolder::is_own_program() const { return is_this_program && uid == ::getuid(); }

std::string workspace_held_text(const std::filesystem::path& root, const std::optional<WorkspaceLockHolder>& holder) {
    const std::string start(kWorkspaceHeldTextStart);
    if (!holder)
        return start + root.string() +
               " because a process this user cannot see holds its lock. Close the program that uses the folder and "
               "try again.";
    const auto who = platform::process_description(holder->pid);
    if (holder->is_own_program())
        return start + "because another ORVEL OS process is using it (" + who +
               "). Close the other ORVEL OS process and try again.";
    if (holder->uid && *holder->uid != ::getuid())
        return start + root.string() + " because " + who +
               ", a program of another user, holds its lock. ORVEL OS opens only a workspace no other user holds: "
               "ask that user to close it, or use a workspace folder of your own.";
    return start + root.string() + " because " + who +
           ", which is not ORVEL OS, holds its lock. Close that program and try again.";
}

bool is_workspace_held_text(std::string_view text) { return text.starts_with(kWorkspaceHeldTextStart); }

std::filesystem::path workspace_lock_file(const std::filesystem::path& root) {
    return root / kSystemPlace / "workspace.lock";
}

std::optional<WorkspaceLockHolder> workspace_lock_holder(const std::filesystem::path& root) {
    const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::open(workspace_lock_file(root).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    auto holder = holder_of(folder, file);
    if (file >= 0) ::close(file);
    if (folder >= 0) ::close(folder);
    return holder;
}

void say_waiting_for_exiting_process(pid_t pid) {
    auto& held = held_locks();
    {
        std::lock_guard guard(held.mutex);
        if (!held.said_waiting.insert(pid).second) return;
    }
    std::fprintf(stderr,
                 "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace (process %d) to finish "
                 "exiting.\n",
                 static_cast<int>(pid));
}

Result<bool> take_workspace_lock(const std::filesystem::path& root, const WorkspaceLockWait& wait) {
    const auto file = workspace_lock_file(root);
    auto& held = held_locks();
    {
        std::lock_guard guard(held.mutex);
        auto found = std::ranges::find_if(held.by_root,
                                          [&](const auto& entry) { return locks_folder_at_path(entry.second, root); });
        if (found != held.by_root.end()) {
            // The folder is held; a record file removed or put in its place is
            // locked and written again, so others read who holds it.
            if (!is_file_at_path(found->second.file, file)) {
                // A start that took the folder before its first set-up made no file.
                if (wait.create) TRY(make_lock_folders(root, file));
                if (const int fd = lock_record_file(file, wait.create); fd >= 0) {
                    if (found->second.file >= 0) ::close(found->second.file);
                    found->second.file = fd;
                }
            }
            return true;
        }
        // Held once here, but its folder has gone since: that lock holds nothing.
        if (auto stale = held.by_root.find(key_of(root)); stale != held.by_root.end()) {
            close_held(stale->second);
            held.by_root.erase(stale);
        }
    }
    if (wait.create) TRY(make_lock_folders(root, file));
    HeldLock taking;
    taking.folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (taking.folder < 0) {
        if (!wait.create && errno == ENOENT) return false;
        return fail("Unable to open the workspace folder " + root.string() + ": " + std::strerror(errno));
    }
    taking.file = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (wait.create ? O_CREAT : 0), 0600);
    if (taking.file < 0 && (wait.create || errno != ENOENT)) {
        const std::string cause = std::strerror(errno);
        close_held(taking);
        return fail("Unable to open the workspace lock " + file.string() + ": " + cause);
    }
    const auto started = std::chrono::steady_clock::now();
    bool seen_exiting = false;
    // The folder first, then the file an earlier build may hold alone.
    for (const auto& [fd, name] : {std::pair{taking.folder, root}, std::pair{taking.file, file}}) {
        if (fd < 0) continue;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                const std::string cause = std::strerror(errno);
                close_held(taking);
                return fail("Unable to lock the workspace " + name.string() + ": " + cause);
            }
            const auto holder = holder_of(taking.folder, taking.file);
            const auto waited = std::chrono::steady_clock::now() - started;
            if (holder && holder->is_exiting) {
                seen_exiting = true;
                say_waiting_for_exiting_process(holder->pid);
            }
            // An exiting holder, and its lock on the way out after it, is waited for
            // up to the patience; one that says it runs, only for the grace. Busy
            // with no holder: one let go meanwhile, or another process's look at
            // the lock, which lasts an instant.
            const auto grace = holder ? wait.running_grace : std::max(wait.running_grace, kLookAtTheLock);
            const bool worth_waiting = (seen_exiting ? waited < wait.exiting_patience : waited < grace) &&
                                       (!wait.deadline || std::chrono::steady_clock::now() < *wait.deadline);
            if (!worth_waiting) {
                close_held(taking);
                return fail(workspace_held_text(root, holder));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::lock_guard guard(held.mutex);
    // Written under the mutex, so an exit marked meanwhile is in the record.
    if (taking.file >= 0 && (::ftruncate(taking.file, 0) != 0 || !write_record(taking.file, ::getpid(), is_process_exiting()))) {
        const std::string cause = std::strerror(errno);
        close_held(taking);
        return fail("Unable to write the workspace lock " + file.string() + ": " + cause);
    }
    if (auto [at, is_new] = held.by_root.try_emplace(key_of(root), taking); !is_new) {
        close_held(at->second);
        at->second = taking;
    }
    return true;
}

bool holds_workspace_lock(const std::filesystem::path& root) {
    // By the folder itself: the root may be spelt otherwise (a database's own
    // name for its folder, a link).
    auto& held = held_locks();
    std::lock_guard guard(held.mutex);
    return std::ranges::any_of(held.by_root, [&](const auto& entry) { return locks_folder_at_path(entry.second, root); });
}

bool is_workspace_held_elsewhere(const std::filesystem::path& root) {
    return !holds_workspace_lock(root) && workspace_lock_holder(root).has_value();
}

void name_guard_port_in_workspace_locks(std::uint16_t port) {
    auto& held = held_locks();
    std::lock_guard guard(held.mutex);
    named_guard_port.store(port);
    for (const auto& [root, lock] : held.by_root)
        if (lock.file >= 0 && ::ftruncate(lock.file, 0) == 0)
            (void)write_record(lock.file, ::getpid(), is_process_exiting());
}

void mark_workspace_locks_exiting() {
    auto& held = held_locks();
    std::lock_guard guard(held.mutex);
    (void)mark_process_exiting();
    for (const auto& [root, lock] : held.by_root)
        if (lock.file >= 0) (void)write_record(lock.file, ::getpid(), true);
}

}  // namespace orvel
