#pragma once
// This computer's address on its local network: the source address the system
// would route a packet to the internet from. Nothing is sent.
#include <optional>

#include "core/lan_scan.h"
#include "core/result.h"

namespace orvel {

// Refuses loopback (127/8), link-local (169.254/16) and carrier-grade NAT (100.64/10)
// addresses, which no other machine of the network can reach.
Result<Ipv4Address> detect_active_lan_address();
bool is_usable_lan_address(const Ipv4Address& address);

}  // namespace orvel
