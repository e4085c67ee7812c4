#include "agents/active_lan_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace orvel {

bool is_private_lan_address(const Ipv4Address& address) {
    if (address[0] == 10) return true;
    if (address[0] == 172 && (address[1] & 0xF0) == 16) return true;
    return address[0] == 192 && address[1] == 168;
}

Result<Ipv4Address> check_active_lan_address(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
        if (is_private_lan_address(*v4)) return *v4;
        return fail("The active address " + format_ipv4(*v4) + " is not a private LAN IPv4 route.");
    }
    const auto& v6 = std::get<Ipv6Address>(address);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, v6.data(), text, sizeof text);
    return fail(std::string("The active address ") + text + " is not a private LAN IPv4 route.");
}

Result<Ipv4Address> detect_active_lan_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("Unable to open a LAN discovery socket: ") + std::strerror(errno));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    ::inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);
    // connect on a UDP socket only picks the route; no packet leaves.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        const std::string cause = std::strerror(errno);
        ::close(fd);
        return fail("Unable to identify the active LAN route: " + cause);
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const int named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string cause = named == 0 ? "" : std::strerror(errno);
    ::close(fd);
    if (named != 0) return fail("Unable to read the active LAN address: " + cause);
    Ipv4Address address;
    std::memcpy(address.data(), &local.sin_addr.s_addr, 4);
    return check_active_lan_address(address);
}

}  // namespace orvel
