#include "workspace/workspace_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace orvel {
namespace {

// "<pid> running" or "<pid> exiting": both states the same length, so the one
// write that changes it leaves no mixed line for a reader.
std::string holder_record(pid_t pid, bool is_exiting) {
    return std::to_string(pid) + (is_exiting ? " exiting\n" : " running\n");
}

struct HeldLocks {
    std::mutex mutex;
    // By the lexically normal root; the descriptor holds the lock.
    std::map<std::filesystem::path, int> by_root;
};

// Never destroyed: the locks go with the process, never before it.
HeldLocks& held_locks() {
    static auto* held = new HeldLocks;
    return *held;
}

std::filesystem::path key_of(const std::filesystem::path& root) { return root.lexically_normal(); }

bool write_record(int fd, pid_t pid, bool is_exiting) {
    const std::string record = holder_record(pid, is_exiting);
    return ::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
}

// Alive and not yet a zombie: a zombie's descriptors, and so its lock, are gone.
bool is_live_process(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return true;
    const char state = text[name_end + 2];
    return state != 'Z' && state != 'X';
}

// What the kernel's own list says of the inode's flock: whether the list could
// be read, and the holder's pid (0: none is listed).
struct ListedHolder {
    bool is_readable = false;
    pid_t pid = 0;
};

ListedHolder listed_flock_holder(ino_t inode) {
    std::ifstream locks("/proc/locks");
    if (!locks) return {};
    const std::string suffix = ":" + std::to_string(inode);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid_text, device_inode;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") continue;  // a waiter, not a holder
        if (kind != "FLOCK" || !(fields >> advisory >> mode >> pid_text >> device_inode)) continue;
        if (!device_inode.ends_with(suffix)) continue;
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (ec == std::errc() && end == pid_text.data() + pid_text.size()) return {true, pid};
    }
    return {true, 0};
}

// A quit the process was sent and has not taken yet: it is on its way out, only
// not yet run (a busy machine, a stopped process).
bool has_pending_quit(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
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
    return record;
}

std::optional<WorkspaceLockHolder> holder_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    const auto record = read_record(fd);
    // The kernel's list names the holder for sure; the record only until a new
    // holder has written its own.
    const auto listed = listed_flock_holder(info.st_ino);
    const pid_t pid = listed.is_readable ? listed.pid : record ? record->pid : 0;
    if (pid == 0 || pid == ::getpid() || !is_live_process(pid)) return std::nullopt;
    return WorkspaceLockHolder{pid, (record && record->pid == pid && record->is_exiting) || has_pending_quit(pid)};
}

void say_waiting_once(bool& said, pid_t pid) {
    if (said) return;
    said = true;
    std::fprintf(stderr,
                 "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace (process %d) to finish "
                 "exiting.\n",
                 static_cast<int>(pid));
}

// The held descriptor still locks the file at its path: a lock on a file since
// removed (a wipe takes the whole folder) holds nothing for a new one there.
bool locks_file_at_path(int fd, const std::filesystem::path& file) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

std::filesystem::path workspace_lock_file(const std::filesystem::path& root) {
    return root / "system" / "workspace.lock";
}

std::optional<WorkspaceLockHolder> workspace_lock_holder(const std::filesystem::path& root) {
    const int fd = ::open(workspace_lock_file(root).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto holder = holder_of(fd);
    ::close(fd);
    return holder;
}

Result<bool> take_workspace_lock(const std::filesystem::path& root, const WorkspaceLockWait& wait) {
    const auto file = workspace_lock_file(root);
    auto& held = held_locks();
    {
        std::lock_guard guard(held.mutex);
        if (std::ranges::any_of(held.by_root, [&](const auto& entry) { return locks_file_at_path(entry.second, file); }))
            return true;
        // Held once here, but its file has gone since: that lock holds nothing.
        if (auto found = held.by_root.find(key_of(root)); found != held.by_root.end()) {
            ::close(found->second);
            held.by_root.erase(found);
        }
    }
    if (wait.create) {
        // Made the user's alone as they are made, as the rest of the workspace is.
        for (const auto& folder : {root, file.parent_path()}) {
            std::error_code error;
            if (!std::filesystem::create_directories(folder, error)) {
                if (error) return fail("Unable to create the workspace folder " + folder.string() + ": " + error.message());
                continue;
            }
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
        }
    }
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (wait.create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        if (!wait.create && errno == ENOENT) return false;
        return fail("Unable to open the workspace lock " + file.string() + ": " + std::strerror(errno));
    }
    const auto started = std::chrono::steady_clock::now();
    bool said = false;
    bool seen_exiting = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            const std::string cause = std::strerror(errno);
            ::close(fd);
            return fail("Unable to lock the workspace " + file.string() + ": " + cause);
        }
        const auto holder = holder_of(fd);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (holder && holder->is_exiting) {
            seen_exiting = true;
            say_waiting_once(said, holder->pid);
        }
        // An exiting holder, and its lock on the way out after it, is waited for
        // up to the patience; one that says it runs, only for the grace.
        const bool worth_waiting = seen_exiting ? waited < wait.exiting_patience : waited < wait.running_grace;
        if (!worth_waiting) {
            ::close(fd);
            return fail(std::string(kWorkspaceHeldByAnotherProcess));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::ftruncate(fd, 0) != 0 || !write_record(fd, ::getpid(), false)) {
        const std::string cause = std::strerror(errno);
        ::close(fd);
        return fail("Unable to write the workspace lock " + file.string() + ": " + cause);
    }
    std::lock_guard guard(held.mutex);
    if (auto [at, is_new] = held.by_root.try_emplace(key_of(root), fd); !is_new) {
        ::close(at->second);
        at->second = fd;
    }
    return true;
}

bool holds_workspace_lock(const std::filesystem::path& root) {
    // By the file itself: the root may be spelt otherwise (a database's own
    // name for its folder, a link).
    const auto file = workspace_lock_file(root);
    auto& held = held_locks();
    std::lock_guard guard(held.mutex);
    return std::ranges::any_of(held.by_root, [&](const auto& entry) { return locks_file_at_path(entry.second, file); });
}

bool is_workspace_held_elsewhere(const std::filesystem::path& root) {
    return !holds_workspace_lock(root) && workspace_lock_holder(root).has_value();
}

void mark_workspace_locks_exiting() {
    auto& held = held_locks();
    std::lock_guard guard(held.mutex);
    for (const auto& [root, fd] : held.by_root) (void)write_record(fd, ::getpid(), true);
}

}  // namespace orvel
