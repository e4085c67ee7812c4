#include "core/lan_scan.h"

#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvel {

std::string format_ipv4(const Ipv4Address& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    Ipv4Address address{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        const std::size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        address[part] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return std::nullopt;
    return address;
}

std::string format_lan_scan_cidr(const Ipv4Address& a) { return fmt::format("{}.{}.{}.0/24", a[0], a[1], a[2]); }

std::vector<Ipv4Address> list_lan_scan_hosts(const Ipv4Address& own_address) {
    std::vector<Ipv4Address> hosts;
    hosts.reserve(254);
    for (unsigned host = 1; host <= 254; ++host) {
        if (host == own_address[3]) continue;
        hosts.push_back({own_address[0], own_address[1], own_address[2], static_cast<std::uint8_t>(host)});
    }
    return hosts;
}

std::vector<std::uint16_t> collect_open_ports(std::span<const std::uint16_t> ports,
                                              const std::function<bool(std::uint16_t)>& accepts) {
    std::vector<std::uint16_t> open;
    for (const auto port : ports)
        if (accepts(port)) open.push_back(port);
    return open;
}

std::vector<Ipv4Address> collect_ipv4_addresses(std::span<const SocketAddress> addresses) {
    std::vector<Ipv4Address> ipv4;
    for (const auto& address : addresses)
        if (const auto* v4 = std::get_if<Ipv4Address>(&address.ip)) ipv4.push_back(*v4);
    return ipv4;
}

std::optional<SocketAddress> socket_address_from_sockaddr(const sockaddr* address, std::size_t length) {
    if (!address || length < sizeof(sa_family_t)) return std::nullopt;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        Ipv4Address ip;
        std::memcpy(ip.data(), &v4.sin_addr.s_addr, 4);
        return SocketAddress{ip, ntohs(v4.sin_port)};
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        Ipv6Address ip;
        std::memcpy(ip.data(), v6.sin6_addr.s6_addr, 16);
        return SocketAddress{ip, ntohs(v6.sin6_port)};
    }
    return std::nullopt;
}

}  // namespace orvel
