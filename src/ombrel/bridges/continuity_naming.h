#pragma once
// Small text helpers of the continuity bridges: slug characters for the agents
// bridge and the column lists of the legacy account claim.
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// One character per character of text: a-z and 0-9 as they are, "-" for anything
// else (an upper-case letter or a whole non-ASCII character alike). No lowering,
// collapsing or trimming: the caller does those.
void map_continuity_slug_characters(std::string_view text, std::string& out);

// Every name but "owner_account_ref", in order.
std::vector<std::string> list_legacy_claim_columns(const std::vector<std::string>& columns);
// Each name preceded by "legacy.".
std::vector<std::string> prefix_legacy_claim_columns(const std::vector<std::string>& columns);

}  // namespace orvel
