#pragma once
// This computer's address on its local network: the source address the system
// would route a packet to the internet from. Nothing is sent.
#include <optional>

#include "core/lan_scan.h"
#include "core/result.h"

namespace orvel {

// Only the private ranges 10/8, 172.16/12 and 192.168/16 count: loopback,
// link-local and carrier-grade NAT addresses are no network of the user's, and a
// public address would make a scan sweep strangers' machines.
Result<Ipv4Address> detect_active_lan_address();
bool is_private_lan_address(const Ipv4Address& address);
// The refusal "The active address <a> is not a private LAN IPv4 route." for any other.
Result<Ipv4Address> check_active_lan_address(const IpAddress& address);

}  // namespace orvel
