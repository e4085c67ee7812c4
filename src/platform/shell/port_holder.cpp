#include "platform/shell/port_holder.h"

#include <pwd.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace orvel::platform {
namespace {

struct Listener {
    uid_t uid = 0;
    std::string inode;
};

// A listening socket on `port` of the loopback or the wildcard address, from /proc/net/tcp
// or /proc/net/tcp6 (an IPv6 wildcard socket also takes IPv4).
std::optional<Listener> listener_on(std::uint16_t port) {
    const std::string suffix = fmt::format(":{:04X}", port);
    const std::vector<std::string> addresses{"0100007F" + suffix, "00000000" + suffix,
                                             "00000000000000000000000000000000" + suffix,
                                             "0000000000000000FFFF00000100007F" + suffix};
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, timeout, inode;
            uid_t uid = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (state != "0A") continue;
            for (const auto& address : addresses)
                if (local == address) return Listener{uid, inode};
        }
    }
    return std::nullopt;
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "with id " + std::to_string(uid);
}

// The process holding socket `inode`, among those whose descriptors this user may read.
std::optional<std::pair<std::string, std::string>> process_of(const std::string& inode) {
    namespace fs = std::filesystem;
    const std::string link = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_error;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_error)) {
            std::error_code link_error;
            if (fs::read_symlink(fd.path(), link_error).string() != link) continue;
            std::ifstream comm(process.path() / "comm");
            std::string name;
            std::getline(comm, name);
            return std::pair{pid, name};
        }
    }
    return std::nullopt;
}

}  // namespace

std::string loopback_port_holder(std::uint16_t port) {
    auto listener = listener_on(port);
    if (!listener) return {};
    const std::string user = "user " + user_name(listener->uid);
    if (auto process = process_of(listener->inode)) {
        if (process->second.empty()) return "process " + process->first + " of " + user;
        return "process " + process->first + " (" + process->second + ") of " + user;
    }
    return "a program of " + user;
}

}  // namespace orvel::platform
