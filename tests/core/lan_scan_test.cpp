#include "core/lan_scan.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>

namespace orvel {
namespace {

TEST(LanScan, CidrOfTheOwnAddress) {
    EXPECT_EQ(format_lan_scan_cidr({192, 168, 1, 10}), "192.168.1.0/24");
    EXPECT_EQ(format_lan_scan_cidr({10, 0, 0, 255}), "10.0.0.0/24");
    EXPECT_EQ(format_lan_scan_cidr({0, 0, 0, 0}), "0.0.0.0/24");
}

TEST(LanScan, HostListSkipsOwnAddressNetworkAndBroadcast) {
    const auto hosts = list_lan_scan_hosts({192, 168, 1, 10});
    ASSERT_EQ(hosts.size(), 253u);
    EXPECT_EQ(format_ipv4(hosts.front()), "192.168.1.1");
    EXPECT_EQ(format_ipv4(hosts.back()), "192.168.1.254");
    EXPECT_EQ(std::find(hosts.begin(), hosts.end(), Ipv4Address{192, 168, 1, 10}), hosts.end());
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));

    for (std::uint8_t own : {0, 255}) {
        const auto all = list_lan_scan_hosts({10, 0, 0, own});
        ASSERT_EQ(all.size(), 254u) << int(own);
        EXPECT_EQ(format_ipv4(all.front()), "10.0.0.1");
        EXPECT_EQ(format_ipv4(all.back()), "10.0.0.254");
    }
    EXPECT_EQ(list_lan_scan_hosts({10, 0, 0, 1}).front(), (Ipv4Address{10, 0, 0, 2}));
    EXPECT_EQ(list_lan_scan_hosts({10, 0, 0, 254}).back(), (Ipv4Address{10, 0, 0, 253}));
}

TEST(LanScan, ParsesOnlyPlainDottedDecimal) {
    struct Case {
        std::string_view text;
        std::optional<Ipv4Address> address;
    };
    const Case cases[] = {
        {"192.168.1.10", Ipv4Address{192, 168, 1, 10}},
        {"0.0.0.0", Ipv4Address{0, 0, 0, 0}},
        {"255.255.255.255", Ipv4Address{255, 255, 255, 255}},
        {"256.0.0.1", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.address) << c.text;
}

TEST(LanScan, CollectsOpenPortsAndIpv4AddressesInOrder) {
    const std::uint16_t ports[] = {22, 80, 8080, 443};
    std::vector<std::uint16_t> probed;
    const auto open = collect_open_ports(ports, [&](std::uint16_t port) {
        probed.push_back(port);
        return port != 80;
    });
    EXPECT_EQ(open, (std::vector<std::uint16_t>{22, 8080, 443}));
    EXPECT_EQ(probed, (std::vector<std::uint16_t>{22, 80, 8080, 443}));

    const SocketAddress resolved[] = {
        {Ipv6Address{}, 80}, {Ipv4Address{10, 0, 0, 2}, 80}, {Ipv6Address{0xfe, 0x80}, 80}, {Ipv4Address{10, 0, 0, 1}, 22}};
    EXPECT_EQ(collect_ipv4_addresses(resolved), (std::vector<Ipv4Address>{{10, 0, 0, 2}, {10, 0, 0, 1}}));
}

TEST(LanScan, ReadsSocketAddressesFromTheResolver) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    for (const auto& [host, expected_v4] : {std::pair{"192.0.2.7", true}, std::pair{"2001:db8::1", false}}) {
        addrinfo* found = nullptr;
        ASSERT_EQ(getaddrinfo(host, "8443", &hints, &found), 0) << host;
        const auto address = socket_address_from_sockaddr(found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->port, 8443);
        EXPECT_EQ(std::holds_alternative<Ipv4Address>(address->ip), expected_v4);
        if (expected_v4) {
            EXPECT_EQ(std::get<Ipv4Address>(address->ip), (Ipv4Address{192, 0, 2, 7}));
        }
    }
    EXPECT_EQ(socket_address_from_sockaddr(nullptr, 0), std::nullopt);
}

}  // namespace
}  // namespace orvel
