#pragma once
// One list-valued key of a Markdown note's YAML front matter, each item a JSON
// string, which YAML reads as a double-quoted scalar.
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// "key: []\n", or "key:\n" then "  - \"item\"\n" per item. U+007F to U+009F are
// escaped too: YAML refuses them raw in a double-quoted scalar. An item that is
// not UTF-8 fails; what was appended before it stays.
Status write_front_matter_list(std::string& out, std::string_view key, std::span<const std::string> items);

}  // namespace orvel
