#pragma once
// Short display names for the hosts a local network scan found, and where each
// came from: the user's SSH config and saved machines looked up forward (also as
// "<name>.local"), the reverse name of the address, and SSH config blocks whose
// HostName is the address.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lan_scan.h"
#include "core/result.h"

namespace orvel {

struct LanScanCandidate {
    std::string address;
    std::optional<std::string> hostname;
    std::optional<std::string> hostname_source;  // "mDNS", "reverse DNS", "SSH config" or "known host"
    std::vector<std::uint16_t> open_ports;
    std::vector<std::string> evidence;
};

struct SshConfigHost {
    std::vector<std::string> aliases;
    std::optional<std::string> host_name;
};

// The aliases of a "Host" line's value: quotes removed; empty tokens, "=" and
// patterns or negations ('*', '?', '!') dropped.
std::vector<std::string> ssh_config_host_aliases(std::string_view value);
std::vector<SshConfigHost> parse_ssh_config_hosts(std::string_view text);

// (address, first alias) of each host whose HostName is a strict dotted-decimal
// IPv4 address and that has an alias; the others are dropped. Nothing is resolved.
std::vector<std::pair<Ipv4Address, std::string>> collect_ssh_config_ipv4_names(
    const std::vector<SshConfigHost>& hosts);

// At most this many names are looked up forward.
inline constexpr std::size_t kMaxResolvableHostNames = 48;
// Trimmed; empty, IPv4 and already listed (ASCII case ignored) texts skipped.
void add_resolvable_host_name(std::vector<std::string>& names, std::string_view text);

// How names are found; the defaults ask this computer's resolver.
struct LanNameLookups {
    // IPv4 addresses of a name; none when it does not resolve in time.
    std::function<std::vector<Ipv4Address>(const std::string&)> forward;
    // The name an address resolves back to, when there is one.
    std::function<std::optional<std::string>(const Ipv4Address&)> reverse;
};
// getaddrinfo, each call given up after `forward_limit` (a stalled resolver then
// only costs that); `getent hosts <address>` given 200 ms.
LanNameLookups system_lan_name_lookups(std::chrono::milliseconds forward_limit = std::chrono::seconds{1});

// The name from `getent hosts` output: the first name after the address.
std::optional<std::string> host_name_from_getent_output(std::string_view output);

// Fills hostname and hostnameSource of every candidate it can name. A lookup
// thread that cannot be started fails the whole step with nothing written.
Status resolve_lan_host_names(std::vector<LanScanCandidate>& candidates, std::string_view ssh_config_text,
                              const std::vector<std::string>& known_ssh_targets, const LanNameLookups& lookups);

// Trailing dots removed, then the label before the first dot (the whole text
// when that label is empty).
std::string shorten_host_name(std::string_view name);

}  // namespace orvel
