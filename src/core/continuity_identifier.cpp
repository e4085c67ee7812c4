/*
 * Tests a text byte by byte against one identifier rule and wraps that test in three checks, each
 * turning a refusal into an error that names the label.
 */
#include "core/continuity_identifier.h"

#include <fmt/format.h>

namespace orvel {

// The size test comes first, so value[0] is never read from an empty text. "a.1" passes; "ab" is
// too short and "1ab" starts with a digit.
bool is_continuity_identifier(std::string_view value) {
    if (value.size() < 3 || value.size() > 128) return false;
    if (value[0] < 'a' || value[0] > 'z') return false;
    for (char c : value.substr(1)) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                             c == '_';
        if (!allowed) return false;
    }
    return true;
}

Status check_continuity_contract_identifier(std::string_view label, std::string_view value) {
    if (!is_continuity_identifier(value)) return fail(fmt::format("{} is not a continuity contract identifier", label));
    return {};
}

Status check_memory_continuity_identifier(std::string_view label, std::string_view value) {
    if (!is_continuity_identifier(value)) return fail(fmt::format("continuity {} is not a valid v1 identifier", label));
    return {};
}

// Takes the value first, unlike the two checks above; swapped arguments would still compile.
Status validate_contract_identifier(std::string_view value, std::string_view label) {
    if (!is_continuity_identifier(value)) return fail(fmt::format("Continuity {} is not a contract identifier", label));
    return {};
}

}  // namespace orvel
