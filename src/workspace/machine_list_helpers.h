#pragma once
// Small list steps of the machine records: the hosts an SSH config names by
// IPv4 address, and the tags a machine is saved with.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

// One Host block of an SSH config: its names (possibly none) and its HostName, if any.
struct SshConfigHostEntry {
    std::vector<std::string> names;
    std::optional<std::string> address;
};

// (address, first name) of each entry whose address is a strict dotted-decimal
// IPv4 address and that has a name; the others are dropped. Nothing is resolved.
std::vector<std::pair<std::string, std::string>> collect_ssh_config_ipv4_names(
    const std::vector<SshConfigHostEntry>& entries);

// Each tag trimmed of Unicode white space; empty ones dropped, repeats and order kept.
std::vector<std::string> normalize_machine_tags(const std::vector<std::string>& tags);

}  // namespace orvel
