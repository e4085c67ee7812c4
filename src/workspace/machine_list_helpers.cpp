/*
 * Cleans a machine's tags before they are stored: " a ", "  ", "a" becomes "a", "a".
 */
#include "workspace/machine_list_helpers.h"

#include "core/text.h"

namespace orvel {

std::vector<std::string> normalize_machine_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> kept;
    for (const auto& tag : tags)
        if (const auto trimmed = trim_unicode_whitespace(tag); !trimmed.empty()) kept.emplace_back(trimmed);
    // An empty result is valid.
    return kept;
}

}  // namespace orvel
