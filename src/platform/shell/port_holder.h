#pragma once
#include <cstdint>
#include <string>

namespace orvel::platform {

// Who listens on `port` where a bind of 127.0.0.1 meets it, as far as this user can see:
// "process <pid> (<name>) of user <name>" when the process's descriptors can be read, else
// "a program of user <name>" from the kernel's socket table; empty when nothing is listed.
std::string loopback_port_holder(std::uint16_t port);

}  // namespace orvel::platform
