#pragma once
// The tags a machine is saved with.
#include <string>
#include <vector>

namespace orvel {

// Each tag trimmed of Unicode white space; empty ones dropped, repeats and order kept.
std::vector<std::string> normalize_machine_tags(const std::vector<std::string>& tags);

}  // namespace orvel
