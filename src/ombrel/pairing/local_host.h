#pragma once
// Which hosts name this machine (or no machine), for the addresses phones are
// given and the addresses phones give us.
#include <string_view>

namespace orvel {

// localhost, *.localhost, 127.0.0.0/8, 0.0.0.0/8, :: and ::1, also IPv4-mapped;
// brackets around an IPv6 host are allowed.
bool is_loopback_or_unspecified_host(std::string_view host);
// 169.254.0.0/16 and fe80::/10, also IPv4-mapped.
bool is_link_local_host(std::string_view host);

}  // namespace orvel
