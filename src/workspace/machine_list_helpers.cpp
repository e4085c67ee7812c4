#include "workspace/machine_list_helpers.h"

#include "core/lan_scan.h"
#include "core/text.h"

namespace orvel {

std::vector<std::pair<std::string, std::string>> collect_ssh_config_ipv4_names(
    const std::vector<SshConfigHostEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& entry : entries)
        if (entry.address && !entry.names.empty() && parse_ipv4(*entry.address))
            named.emplace_back(*entry.address, entry.names.front());
    return named;
}

std::vector<std::string> normalize_machine_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> kept;
    for (const auto& tag : tags)
        if (const auto trimmed = trim_unicode_whitespace(tag); !trimmed.empty()) kept.emplace_back(trimmed);
    return kept;
}

}  // namespace orvel
