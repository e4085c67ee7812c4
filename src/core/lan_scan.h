#pragma once
// Address helpers of the local-network scan.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sockaddr;

namespace orvel {

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
};

// "a.b.c.d" in decimal without leading zeros.
std::string format_ipv4(const Ipv4Address& address);
// Strict dotted decimal: four parts 0-255, no leading zeros, nothing else.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// The address's /24 network: 192.168.1.10 -> "192.168.1.0/24".
std::string format_lan_scan_cidr(const Ipv4Address& address);
// a.b.c.1 .. a.b.c.254 in order, without this computer's own address.
std::vector<Ipv4Address> list_lan_scan_hosts(const Ipv4Address& own_address);
// The ports the probe finds open, in the order given; each port is probed once.
std::vector<std::uint16_t> collect_open_ports(std::span<const std::uint16_t> ports,
                                              const std::function<bool(std::uint16_t)>& accepts);
// The IPv4 addresses among resolved socket addresses, in order.
std::vector<Ipv4Address> collect_ipv4_addresses(std::span<const SocketAddress> addresses);
// An AF_INET / AF_INET6 socket address (as from getaddrinfo); nothing for other families.
std::optional<SocketAddress> socket_address_from_sockaddr(const sockaddr* address, std::size_t length);

}  // namespace orvel
