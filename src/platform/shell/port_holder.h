#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvel::platform {

struct LoopbackListener {
    uid_t uid = 0;
    std::string inode;
};

// The socket listening where a bind of 127.0.0.1:`port` meets it, by the kernel's socket
// tables: on the loopback or the wildcard address, IPv4 or IPv6 (a wildcard IPv6 socket
// also takes IPv4). None when nothing is listed.
std::optional<LoopbackListener> loopback_listener(std::uint16_t port);

// The process holding the socket of this inode, among those whose descriptors this user may read.
std::optional<pid_t> socket_owner(const std::string& inode);

// "process <pid> (<name>) of user <name>" as far as this user can see it: without
// the name when it cannot be read, "process <pid>" alone when the process is gone.
std::string process_description(pid_t pid);

// The user a process runs as (its real user); none when it cannot be seen.
std::optional<uid_t> process_user(pid_t pid);

// Whether `pid` runs this program's file, whatever its build: this very file, or
// the file at its path (an update replaced it).
bool runs_this_program(pid_t pid);

// Who listens on `port` where a bind of 127.0.0.1 meets it, as far as this user can see:
// "process <pid> (<name>) of user <name>" when the process's descriptors can be read, else
// "a program of user <name>" from the kernel's socket table; empty when nothing is listed.
std::string loopback_port_holder(std::uint16_t port);

}  // namespace orvel::platform
