/*
 * Finds out which process listens on a loopback port by reading Linux's /proc. loopback_listener()
 * finds the socket in the kernel's TCP tables and yields its user and inode, socket_owner()
 * searches the processes' open descriptors for that inode, and loopback_port_holder() joins both
 * into a phrase. The steps read live state one after another, so a process can end between two of
 * them; a detail that can't be read shortens the phrase.
 */
#include "platform/shell/port_holder.h"

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/directory_walk.h"
#include "core/proc_file.h"

namespace orvel::platform {
namespace {

// The local addresses, as /proc/net/tcp and tcp6 print them, that a bind of
// 127.0.0.1 meets: itself and 0.0.0.0, the IPv6 wildcard, and both as IPv4-mapped.
bool meets_loopback_bind(std::string_view address) {
    for (std::string_view taken : {"0100007F", "00000000", "00000000000000000000000000000000",
                                   "0000000000000000FFFF00000100007F", "0000000000000000FFFF000000000000"})
        if (address == taken) return true;
    return false;
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The call returns 0 with found left null for an id that has no entry, so both are checked.
    // The name lies in the buffer and is copied out by the return.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "with id " + std::to_string(uid);
}

std::string executable_path(const std::string& link) {
    std::error_code error;
    std::string path = std::filesystem::read_symlink(link, error).string();
    // The file an update replaced under the running process.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

}  // namespace

std::optional<LoopbackListener> loopback_listener(std::uint16_t port) {
    // The port is four upper-case hex digits: 8080 gives ":1F90". The colon ties the match to the
    // whole port field.
    const std::string at = fmt::format(":{:04X}", port);
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream table(read_proc_file(path).value_or(""));
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, timeout, inode;
            uid_t uid = 0;
            // The inode is the tenth field; queues and timer each hold a pair joined by a colon
            // and so read as one word.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            // Accepted connections share the listener's local port, so the state is needed to tell
            // the listener apart.
            if (state != "0A" || !local.ends_with(at)) continue;
            if (meets_loopback_bind(std::string_view(local).substr(0, local.size() - at.size())))
                return LoopbackListener{uid, inode};
        }
    }
    return std::nullopt;
}

// Compares the text of descriptor links, such as "socket:[12345]". Other users' descriptors
// usually can't be read without privileges, so an empty result does not mean that no process holds
// the socket. When processes share it, the first one met is returned.
std::optional<pid_t> socket_owner(const std::string& inode) {
    namespace fs = std::filesystem;
    const std::string link = "socket:[" + inode + "]";
    // Processes end while they are walked: their folders and descriptors go
    // from under the walk, which goes on with the next.
    std::optional<pid_t> owner;
    (void)walk_directory("/proc", [&](const fs::directory_entry& process) {
        const std::string pid = process.path().filename().string();
        // Keeps only the process folders; nine digits at most fit an int, so std::stoi below can't
        // overflow.
        if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
            return WalkStep::next;
        (void)walk_directory(process.path() / "fd", [&](const fs::directory_entry& fd) {
            std::error_code link_error;
            if (fs::read_symlink(fd.path(), link_error).string() != link) return WalkStep::next;
            owner = static_cast<pid_t>(std::stoi(pid));
            return WalkStep::stop;
        });
        // The inner stop ends only the walk of one fd folder; this one ends the walk over
        // processes.
        return owner ? WalkStep::stop : WalkStep::next;
    });
    return owner;
}

std::optional<uid_t> process_user(pid_t pid) {
    std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        unsigned long long real = 0;
        // The line lists several ids, the real one first.
        if (ids >> real) return static_cast<uid_t>(real);
    }
    return std::nullopt;
}

std::string process_description(pid_t pid) {
    const std::string process = "process " + std::to_string(pid);
    const auto uid = process_user(pid);
    if (!uid) return process;
    std::string name = read_proc_file("/proc/" + std::to_string(pid) + "/comm").value_or("");
    if (auto end = name.find('\n'); end != std::string::npos) name.resize(end);
    // Gives for example "process 812 (sshd) of user root", or ends in "user with id 1000" when the
    // id has no name.
    return process + (name.empty() ? "" : " (" + name + ")") + " of user " + user_name(*uid);
}

bool runs_this_program(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    struct stat own {}, program {};
    // Device and inode identify one file even under two paths. When an update has replaced the
    // file they differ, and the path comparison below can still match.
    if (::stat("/proc/self/exe", &own) == 0 && ::stat((process + "/exe").c_str(), &program) == 0 &&
        program.st_dev == own.st_dev && program.st_ino == own.st_ino)
        return true;
    const auto path = executable_path(process + "/exe");
    // An unreadable link gives an empty path, and two of those must not count as equal.
    return !path.empty() && path == executable_path("/proc/self/exe");
}

std::string loopback_port_holder(std::uint16_t port) {
    auto listener = loopback_listener(port);
    // Empty means that no listener was found that a loopback bind would meet.
    if (!listener) return {};
    // The socket's user is the kernel's table's, which a process's own may differ from.
    const std::string user = "user " + user_name(listener->uid);
    if (auto pid = socket_owner(listener->inode)) {
        std::string name = read_proc_file("/proc/" + std::to_string(*pid) + "/comm").value_or("");
        if (auto end = name.find('\n'); end != std::string::npos) name.resize(end);
        if (name.empty()) return "process " + std::to_string(*pid) + " of " + user;
        return "process " + std::to_string(*pid) + " (" + name + ") of " + user;
    }
    // The table gives the user even when no process could be matched to the socket.
    return "a program of " + user;
}

}  // namespace orvel::platform
