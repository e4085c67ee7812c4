#include "agents/active_lan_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace orvel {

bool is_usable_lan_address(const Ipv4Address& address) {
    if (address[0] == 127) return false;
    if (address[0] == 169 && address[1] == 254) return false;
    if (address[0] == 100 && (address[1] & 0xC0) == 64) return false;
    return !(address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0);
}

Result<Ipv4Address> detect_active_lan_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("Unable to open a UDP socket: ") + std::strerror(errno));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    ::inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);
    // connect on a UDP socket only picks the route; no packet leaves.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        const std::string cause = std::strerror(errno);
        ::close(fd);
        return fail("Unable to find the local network route: " + cause);
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const int named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string cause = named == 0 ? "" : std::strerror(errno);
    ::close(fd);
    if (named != 0) return fail("Unable to read the local network address: " + cause);
    Ipv4Address address;
    std::memcpy(address.data(), &local.sin_addr.s_addr, 4);
    if (!is_usable_lan_address(address))
        return fail("The local network address " + format_ipv4(address) + " cannot be reached from the network");
    return address;
}

}  // namespace orvel
